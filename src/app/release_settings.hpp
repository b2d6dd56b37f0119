#pragma once
// Where the release check looks and whom it trusts. Settings of the build, compiled into each
// program on its own (src/app/settings/), so that the tests' build of the program asks a loopback
// server and never the network.

#include <string_view>

namespace qv {

// An https origin without a trailing "/": host of the manifest and of accepted download pages.
extern const std::string_view RELEASES_ORIGIN;
// A file of certificates to trust instead of the system's store; empty for the system's store.
extern const std::string_view RELEASES_CA_FILE;

}  // namespace qv
