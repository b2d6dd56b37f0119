#pragma once
// One blocking HTTPS GET of the release manifest. The outcome tells apart the points where a check
// can stop: no client, no response, a refused status (whose body is never read), a body that could
// not be read whole, and the body itself.

#include <chrono>
#include <string>
#include <variant>

namespace qv {

struct ManifestRequest {
    std::string url;
    std::string user_agent;
    std::chrono::milliseconds time_limit;  // bounds the whole request, the body included
    std::string ca_file;                   // empty: the system's certificate store
};

struct ClientBuildFailed {
    std::string description;
};
struct FetchFailed {  // connection, TLS, time limit before the status arrived, any transport error
    std::string description;
};
struct StatusRefused {  // status outside 200..299; the body was not read
    int status = 0;
    std::string reason;  // the standard phrase of the code, e.g. "Not Found"
};
struct BodyFailed {  // the status was fine but the body did not arrive whole
    std::string description;
};
struct ManifestBody {
    std::string text;
};

using ManifestFetchResult = std::variant<ClientBuildFailed, FetchFailed, StatusRefused, BodyFailed, ManifestBody>;

// Blocks for up to the time limit: run it on the pool for blocking work, never on a runtime worker.
ManifestFetchResult fetch_manifest(const ManifestRequest& request);

// The program is ending: fetches under way give up within about a second (the pool they run on is
// joined at exit, and a silent server would otherwise hold Quit for the whole time limit), and
// later ones fail at once.
void stop_manifest_fetches();
void allow_manifest_fetches_for_tests();

}  // namespace qv
