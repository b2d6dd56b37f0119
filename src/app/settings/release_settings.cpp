/*
 * Takes both settings from macros given when this program is built.
 */
#include "app/release_settings.hpp"

namespace qv {

const std::string_view RELEASES_ORIGIN = QV_RELEASES_ORIGIN;
const std::string_view RELEASES_CA_FILE = QV_RELEASES_CA_FILE;

}  // namespace qv
