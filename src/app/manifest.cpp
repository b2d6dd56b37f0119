/*
 * Turns manifest text into a Manifest, or a ManifestUnreadable naming the first problem found. The
 * checks run in a fixed order: the root must be an object, then top-level duplicates, then
 * version, then the downloads object and its duplicates, then macos, windows and linux. The first
 * failure ends the read, so only one problem is ever reported.
 */
#include "app/manifest.hpp"

#include <algorithm>
#include <optional>

#include "json/reader.hpp"

namespace qv {
namespace {

// Writes into problem only on failure. For example, "version": 3 yields "\"version\" is not a
// string".
std::optional<std::string> string_field(const nlohmann::json& object, const char* key, std::string& problem) {
    const auto found = object.find(key);
    if (found == object.end()) {
        problem = std::string("missing key \"") + key + "\"";
        return std::nullopt;
    }
    if (!found->is_string()) {
        problem = std::string("\"") + key + "\" is not a string";
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool listed(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::variant<Manifest, ManifestUnreadable> read_manifest(std::string_view text) {
    auto result = json::read(text);
    if (const auto* error = std::get_if<json::ReadError>(&result)) return ManifestUnreadable{error->message};
    const json::Document& document = std::get<json::Document>(result);
    const nlohmann::json& root = document.value;
    if (!root.is_object()) return ManifestUnreadable{"the manifest is not a JSON object"};
    // A repeated top-level key is refused before any field is read, and only the first repeated
    // key is named.
    if (!document.duplicate_top_level_keys.empty()) {
        return ManifestUnreadable{"duplicate key \"" + document.duplicate_top_level_keys.front() + "\""};
    }

    std::string problem;
    Manifest manifest;
    auto version = string_field(root, "version", problem);
    if (!version) return ManifestUnreadable{problem};
    manifest.version = std::move(*version);

    const auto downloads = root.find("downloads");
    if (downloads == root.end()) return ManifestUnreadable{"missing key \"downloads\""};
    if (!downloads->is_object()) return ManifestUnreadable{"\"downloads\" is not an object"};
    // A repeated key inside downloads is caught by checking whether "downloads" is among the
    // members the reader flagged for duplicate keys.
    if (listed(document.members_with_duplicate_keys, "downloads")) {
        return ManifestUnreadable{"duplicate key in \"downloads\""};
    }
    auto macos = string_field(*downloads, "macos", problem);
    // The prefix tells an inner key's problem from a top-level one. A missing linux page, for
    // example, reads "downloads: missing key \"linux\"".
    if (!macos) return ManifestUnreadable{"downloads: " + problem};
    auto windows = string_field(*downloads, "windows", problem);
    if (!windows) return ManifestUnreadable{"downloads: " + problem};
    auto linux_page = string_field(*downloads, "linux", problem);
    if (!linux_page) return ManifestUnreadable{"downloads: " + problem};
    manifest.downloads = {std::move(*macos), std::move(*windows), std::move(*linux_page)};
    return manifest;
}

}  // namespace qv
