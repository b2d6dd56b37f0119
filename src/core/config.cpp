#include "core/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/fd_write.hpp"
#include "core/logger.hpp"
#include "json/reader.hpp"

namespace qv {
namespace {

constexpr const char* kConfigFileName = "helper-config.json";
// Saves write "<file><kTempMarker><pid>-<n>" beside the file and rename it over the file.
constexpr std::string_view kTempMarker = ".tmp-";

struct ConfigState {
    std::mutex mutex;
    HelperConfig config;
    // Bumped with every change, so that saves can tell which snapshot is the newest.
    std::uint64_t sequence = 0;
};

struct ConfigPathState {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

// Serialises saves; a snapshot older than the one on disk is not written over it.
struct SaveState {
    std::mutex mutex;
    std::uint64_t last_written = 0;
};

// Never destroyed: request threads may still read settings while the process exits.
ConfigState& CONFIG() {
    static ConfigState* state = new ConfigState;
    return *state;
}

ConfigPathState& CONFIG_PATH() {
    static ConfigPathState* state = new ConfigPathState;
    return *state;
}

SaveState& SAVE_STATE() {
    static SaveState* state = new SaveState;
    return *state;
}

struct Snapshot {
    HelperConfig config;
    std::uint64_t sequence = 0;
};

template <class Change>
Snapshot change_config(Change&& change) {
    ConfigState& state = CONFIG();
    std::lock_guard lock(state.mutex);
    change(state.config);
    return Snapshot{state.config, ++state.sequence};
}

std::optional<std::filesystem::path> config_path() {
    ConfigPathState& slot = CONFIG_PATH();
    std::lock_guard lock(slot.mutex);
    return slot.path;
}

void save_in_order(const std::filesystem::path& file, const Snapshot& snapshot) {
    SaveState& save = SAVE_STATE();
    std::lock_guard lock(save.mutex);
    if (snapshot.sequence <= save.last_written) return;  // a newer record is already on disk
    save_config(file, snapshot.config);
    save.last_written = snapshot.sequence;
}

std::uint64_t now_unix_seconds() {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

nlohmann::ordered_json to_json(const HelperConfig& config) {
    nlohmann::ordered_json out;
    out["token"] = config.token;
    out["lan_mode"] = config.lan_mode;
    out["debug_log_until"] = config.debug_log_until;
    return out;
}

bool read_token(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_lan_mode(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// Only an unsigned JSON integer: a minus sign, a fraction or an exponent is the wrong kind, and
// a number beyond 64 bits arrives as a float.
bool read_until(const nlohmann::json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;
    out = value.get<std::uint64_t>();
    return true;
}

std::optional<HelperConfig> from_object(const nlohmann::json& object,
                                        const std::vector<std::string>& duplicate_keys) {
    for (const auto& key : duplicate_keys) {
        if (key == "token" || key == "lan_mode" || key == "debug_log_until") return std::nullopt;
    }
    HelperConfig config;
    auto token = object.find("token");
    if (token == object.end() || !read_token(*token, config.token)) return std::nullopt;
    auto lan_mode = object.find("lan_mode");
    if (lan_mode == object.end() || !read_lan_mode(*lan_mode, config.lan_mode)) return std::nullopt;
    auto until = object.find("debug_log_until");
    if (until != object.end() && !read_until(*until, config.debug_log_until)) return std::nullopt;
    return config;
}

std::optional<HelperConfig> from_array(const nlohmann::json& array) {
    if (array.size() < 2 || array.size() > 3) return std::nullopt;
    HelperConfig config;
    if (!read_token(array[0], config.token)) return std::nullopt;
    if (!read_lan_mode(array[1], config.lan_mode)) return std::nullopt;
    if (array.size() == 3 && !read_until(array[2], config.debug_log_until)) return std::nullopt;
    return config;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void sync_folder(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes a temporary file beside the target and renames it over the target, so that a reader
// (or the next start after a crash) sees either the old file or the new one, never a torn one.
// Returns the operating system's error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& file, std::string_view text) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path temp = file;
    temp += std::string(kTempMarker) + std::to_string(::getpid()) + "-" + std::to_string(++counter);

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error_text(errno);
    auto fail = [&](int error, bool still_open) {
        if (still_open) ::close(fd);
        ::unlink(temp.c_str());
        return os_error_text(error);
    };
    // The file holds the secret token: owner-only whatever the umask says.
    if (::fchmod(fd, 0600) != 0) return fail(errno, true);
    if (!write_all(fd, text)) return fail(errno, true);
    if (::fsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno, false);
    sync_folder(file);
    return std::nullopt;
}

// A save killed before its rename leaves its temporary file behind; loading, at start and before
// this process saves, removes them. The file itself never depends on a temporary: a save of
// another instance starting at the same moment would only fail its rename and keep the old file.
void remove_stale_temporaries(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + std::string(kTempMarker);
    std::error_code ec;
    std::filesystem::directory_iterator entries(file.parent_path(), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::filesystem::path& stale = entries->path();
        if (!stale.filename().string().starts_with(prefix)) continue;
        if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
            log_line("[config] could not remove stale temporary " + bounded_outside_text(stale.string()) + ": " +
                     bounded_outside_text(os_error_text(errno)));
        }
    }
}

}  // namespace

std::string generate_pairing_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string error = os_error_text(errno);
            std::fprintf(stderr, "[helper] operating system entropy source unavailable: %s\n",
                         error.c_str());
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0f];
    }
    return token;
}

std::optional<HelperConfig> parse_config(std::string_view text) {
    auto result = json::read(text);
    const auto* document = std::get_if<json::Document>(&result);
    if (document == nullptr) return std::nullopt;
    const nlohmann::json& value = document->value;
    if (value.is_object()) return from_object(value, document->duplicate_top_level_keys);
    if (value.is_array()) return from_array(value);
    return std::nullopt;
}

std::string serialize_config(const HelperConfig& config) {
    return to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_config(const std::filesystem::path& file, const HelperConfig& snapshot) {
    std::error_code ignored;  // the write below reports a folder that could not be made
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);

    std::string text;
    try {
        text = to_json(snapshot).dump(2);  // throws on a token that is not valid UTF-8
    } catch (const nlohmann::json::exception& e) {
        log_line("[config] serialize failed: " + bounded_outside_text(e.what()));
        return;
    }
    if (auto error = replace_file(file, text)) log_line("[config] write failed: " + bounded_outside_text(*error));
}

void load_config(std::filesystem::path app_data_dir) {
    const std::filesystem::path file = app_data_dir / kConfigFileName;
    {
        ConfigPathState& slot = CONFIG_PATH();
        std::lock_guard lock(slot.mutex);
        if (!slot.path) slot.path = file;
    }
    remove_stale_temporaries(file);

    std::optional<HelperConfig> parsed;
    if (auto text = read_whole_file(file)) parsed = parse_config(*text);

    if (parsed && !parsed->token.empty()) {
        log_line(std::string("[config] loaded helper config (lan_mode=") +
                 (parsed->lan_mode ? "true" : "false") + ")");
        change_config([&](HelperConfig& config) { config = *parsed; });
        return;
    }

    HelperConfig record = parsed.value_or(HelperConfig{});
    record.token = generate_pairing_token();
    log_line("[config] first run: generated a new pairing token");
    // Stored before saving, with its sequence number, so that the file can never end up older
    // than a setting changed meanwhile.
    const Snapshot snapshot = change_config([&](HelperConfig& config) { config = record; });
    save_in_order(file, snapshot);
}

void set_lan_mode(bool enabled) {
    const Snapshot snapshot =
        change_config([&](HelperConfig& config) { config.lan_mode = enabled; });
    if (auto file = config_path()) save_in_order(*file, snapshot);
    log_line(std::string("[config] lan_mode set to ") + (enabled ? "true" : "false") +
             " (applies on next restart)");
}

std::uint64_t set_debug_logging(std::uint64_t minutes) {
    const std::uint64_t until =
        minutes == 0 ? 0 : now_unix_seconds() + std::min(minutes, kMaxDebugLoggingMinutes) * 60;
    const Snapshot snapshot =
        change_config([&](HelperConfig& config) { config.debug_log_until = until; });
    if (auto file = config_path()) save_in_order(*file, snapshot);
    log_line(std::string("[config] request-body logging ") + (until != 0 ? "enabled" : "disabled"));
    return until;
}

bool debug_logging_active() {
    ConfigState& state = CONFIG();
    std::lock_guard lock(state.mutex);
    return now_unix_seconds() < state.config.debug_log_until;
}

std::string pairing_token() {
    ConfigState& state = CONFIG();
    std::lock_guard lock(state.mutex);
    return state.config.token;
}

bool lan_mode_enabled() {
    ConfigState& state = CONFIG();
    std::lock_guard lock(state.mutex);
    return state.config.lan_mode;
}

void reset_config_for_tests() {
    {
        ConfigState& state = CONFIG();
        std::lock_guard lock(state.mutex);
        state.config = HelperConfig{};  // the sequence keeps counting: older saves stay older
    }
    ConfigPathState& slot = CONFIG_PATH();
    std::lock_guard lock(slot.mutex);
    slot.path.reset();
}

}  // namespace qv
