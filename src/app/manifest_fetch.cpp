#include "app/manifest_fetch.hpp"

namespace qv {

ManifestFetchResult fetch_manifest(const ManifestRequest&) {
    return ClientBuildFailed{"the HTTPS client is not built yet"};
}

}  // namespace qv
