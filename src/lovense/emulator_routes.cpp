#include "lovense/emulator_routes.hpp"

#include "bridge/logger.hpp"
#include "bridge/text_forms.hpp"
#include "http/extract.hpp"

namespace qv {

http::Response lovense_fallback(http::Request& request) {
    auto body = http::read_raw_body(request);
    if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
    log_line("[lovense] UNMATCHED " + request.method + " " + request.target +
             " body=" + body_preview(std::get<std::string>(body), kFallbackPreviewLimit));
    return http::text_response(404, "not handled by Quorvalink Helper Lovense emulator");
}

}  // namespace qv
