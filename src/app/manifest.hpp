#pragma once
// The release manifest: which version is newest and where each platform downloads it. Every key
// is required and none may come twice; other keys are ignored.

#include <string>
#include <string_view>
#include <variant>

namespace qv {

struct ManifestDownloads {
    std::string macos_page;
    std::string windows_page;
    std::string linux_page;
};

struct Manifest {
    std::string version;  // as received; parsed only when compared
    ManifestDownloads downloads;
};

struct ManifestUnreadable {
    std::string description;
};

std::variant<Manifest, ManifestUnreadable> read_manifest(std::string_view text);

}  // namespace qv
