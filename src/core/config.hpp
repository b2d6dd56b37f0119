#pragma once
// The helper's persisted settings (pairing token, LAN mode, detailed-logging deadline): the
// process-wide record CONFIG and the file helper-config.json it is loaded from and saved to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::uint64_t kMaxDebugLoggingMinutes = 120;

struct HelperConfig {
    std::string token;
    bool lan_mode = false;
    std::uint64_t debug_log_until = 0;  // Unix seconds; 0 = off

    friend bool operator==(const HelperConfig&, const HelperConfig&) = default;
};

// Reads folder/helper-config.json into CONFIG and sets CONFIG_PATH (first call wins). A missing,
// unreadable or token-less file gets a fresh token and is saved.
void load_config(std::filesystem::path app_data_dir);

// Replaces the file atomically (temporary file, fsync, rename) with mode 0600. Failures are
// logged; the previous file then stays as it was.
void save_config(const std::filesystem::path& file, const HelperConfig& snapshot);

// Both store the value, save it when CONFIG_PATH is set, and log the change.
void set_lan_mode(bool enabled);
// minutes == 0 switches off; otherwise the deadline is now + min(minutes, 120) minutes.
// Returns the new debug_log_until.
std::uint64_t set_debug_logging(std::uint64_t minutes);

bool debug_logging_active();
std::string pairing_token();
bool lan_mode_enabled();

// The strict reader of the file: an object, or an array of 2 or 3 values in field order.
std::optional<HelperConfig> parse_config(std::string_view text);
// The five-line file text, two-space indent, no final line feed.
std::string serialize_config(const HelperConfig& config);

// 64 lower-case hex characters from 32 bytes of getrandom(2); aborts when no entropy is available.
std::string generate_pairing_token();

// Defaults in CONFIG, CONFIG_PATH unset.
void reset_config_for_tests();

}  // namespace qv
