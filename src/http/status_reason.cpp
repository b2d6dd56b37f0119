/*
 * Converts the integer to Beast's status enum and returns Beast's phrase for it as a standard
 * string_view.
 */
#include "http/status_reason.hpp"

#include <boost/beast/http/status.hpp>

namespace qv::http {

std::string_view standard_reason_phrase(int status) {
    const auto phrase = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    return {phrase.data(), phrase.size()};
}

}  // namespace qv::http
