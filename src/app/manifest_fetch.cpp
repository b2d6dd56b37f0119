#include "app/manifest_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/status_reason.hpp"

namespace qv {
namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// libcurl's process-wide set-up, done by the first fetch. A function-local static runs it exactly
// once even when two checks start together.
CURLcode global_init_result() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

std::atomic<bool>& STOPPING() {
    static std::atomic<bool> stopping = false;
    return stopping;
}

constexpr const char* kStoppedText = "the program is ending";

// libcurl calls this about once a second even while nothing arrives; non-zero ends the transfer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept { return STOPPING().load() ? 1 : 0; }

struct Transfer {
    CURL* handle = nullptr;
    std::optional<long> status;  // the first final (non-1xx) status of the response
    bool body_too_large = false;
    std::string body;
};

// Called for the status line and each header field. Once the final status is known and refused,
// returning short aborts the transfer, so a refused body is never read.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.status) return bytes;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return bytes;  // not parsed yet, or an informational status: the final one follows
    transfer.status = status;
    return status <= 299 ? bytes : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > kMaxManifestBytes - transfer.body.size()) {
        transfer.body_too_large = true;
        return 0;
    }
    try {
        transfer.body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Applies the options in order and names the first one libcurl refuses.
class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : handle_(handle) {}

    template <class Value>
    OptionSetter& set(CURLoption option, std::string_view name, Value value) {
        if (failure_) return *this;
        const CURLcode code = curl_easy_setopt(handle_, option, value);
        if (code != CURLE_OK) failure_ = std::string(name) + ": " + curl_easy_strerror(code);
        return *this;
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    CURL* handle_;
    std::optional<std::string> failure_;
};

std::string error_text(const char* error_buffer, CURLcode code) {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
}

}  // namespace

ManifestFetchResult fetch_manifest(const ManifestRequest& request) {
    const CURLcode init = global_init_result();
    if (init != CURLE_OK) return ClientBuildFailed{std::string("curl_global_init: ") + curl_easy_strerror(init)};
    // libcurl reads a limit of zero as no limit at all.
    if (request.time_limit.count() <= 0) return ClientBuildFailed{"the time limit must be above zero"};

    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return ClientBuildFailed{"curl_easy_init failed"};
    // An empty value removes the header libcurl would add by default: the request carries Host and
    // User-Agent only.
    std::unique_ptr<curl_slist, SlistCleanup> headers(curl_slist_append(nullptr, "Accept:"));
    if (!headers) return ClientBuildFailed{"could not build the header list"};

    Transfer transfer;
    transfer.handle = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};

    OptionSetter options(handle.get());
    options.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(error_buffer))
        .set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L)
        .set(CURLOPT_URL, "CURLOPT_URL", request.url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https")
        .set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L)
        // The check goes straight to the releases host; a proxy named in the environment is ignored.
        .set(CURLOPT_PROXY, "CURLOPT_PROXY", "")
        .set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_1_1))
        .set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L)
        .set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", request.user_agent.c_str())
        .set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get())
        .set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(request.time_limit.count()))
        .set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L)
        .set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L)
        .set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &on_header)
        .set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(&transfer))
        .set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &on_body)
        .set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&transfer))
        .set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &on_progress)
        .set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    if (!request.ca_file.empty()) {
        // Only the given file is trusted, not the system's folder of certificates beside it.
        options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", request.ca_file.c_str())
            .set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
    }
    if (options.failure()) return ClientBuildFailed{*options.failure()};

    if (STOPPING().load()) return FetchFailed{kStoppedText};
    const CURLcode outcome = curl_easy_perform(handle.get());
    if (outcome == CURLE_ABORTED_BY_CALLBACK && STOPPING().load()) {
        if (!transfer.status) return FetchFailed{kStoppedText};
        if (*transfer.status <= 299) return BodyFailed{kStoppedText};
    }

    if (!transfer.status) {
        if (outcome == CURLE_OK) return FetchFailed{"the response carried no status"};
        return FetchFailed{error_text(error_buffer, outcome)};
    }
    const int status = static_cast<int>(*transfer.status);
    if (status > 299) return StatusRefused{status, std::string(http::standard_reason_phrase(status))};
    if (transfer.body_too_large) {
        return BodyFailed{"the body is larger than " + std::to_string(kMaxManifestBytes) + " bytes"};
    }
    if (outcome != CURLE_OK) return BodyFailed{error_text(error_buffer, outcome)};
    return ManifestBody{std::move(transfer.body)};
}

void stop_manifest_fetches() { STOPPING().store(true); }

void allow_manifest_fetches_for_tests() { STOPPING().store(false); }

}  // namespace qv
