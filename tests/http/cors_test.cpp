/*
 * Tests cors_layer wrapped around a Service. Preflight OPTIONS requests are answered by the layer
 * itself with the allowed methods, headers and max-age. Other requests reach the inner service,
 * whose reply gets access-control-allow-origin and the kCorsVary value added. The allowed origin
 * is echoed for an origin the predicate accepts, "*" for any origin, and left out otherwise. Most
 * tests call the wrapped service in-process through call(); the wire tests send real requests to a
 * test::TestServer to check the serialized headers.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace qv::http {
namespace {

// Runs the service's coroutine on a private io_context; io.run() returns once the coroutine ends,
// and future.get() returns the response or rethrows what the service threw.
Response call(const Service& service, Request& request) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, service(request), boost::asio::use_future);
    io.run();
    return future.get();
}

// The one origin predicate_config accepts; every other origin gets no allow-origin header.
constexpr const char* kAllowed = "http://localhost:5173";

// The two tables the helper uses: a per-origin predicate with max-age, and any origin.
CorsConfig predicate_config() {
    // The predicate allows exactly kAllowed, and 600 becomes the access-control-max-age of a
    // preflight.
    return CorsConfig{[](std::string_view origin) { return origin == kAllowed; }, "GET,POST,OPTIONS",
                      "authorization,content-type", 600};
}

// The empty predicate stands for any origin, answered with "*", and no max-age is sent.
CorsConfig any_config() { return CorsConfig{{}, "GET,PUT,POST,OPTIONS", "*", std::nullopt}; }

std::optional<std::string> header(const Response& response, std::string_view name) {
    // headers.get gives a view into the response, copied here into an owned string so it compares
    // with the rows' optional strings.
    auto value = response.headers.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::vector<std::string> all(const Response& response, std::string_view name) {
    // Every value of the header in order, so tests see duplicates and the order values were added
    // in.
    auto values = response.headers.get_all(name);
    return {values.begin(), values.end()};
}

struct CorsRow {
    const char* name;
    bool any_origin;
    const char* method;
    // Absent means the request carries no Origin header at all.
    std::optional<std::string> origin;
    std::optional<std::string> allow_origin;  // expected
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const CorsRow& row, std::ostream* os) { *os << row.name; }

class HttpCorsTest : public ::testing::TestWithParam<CorsRow> {
protected:
    // Counts calls of the inner service, telling a preflight answered by the layer from a request
    // passed through.
    int inner_calls = 0;

    Service pipeline(CorsConfig config) {
        Service inner = sync_service([this](Request&) {
            ++inner_calls;
            Response response = text_response(201, "inner");
            // A vary value of the inner service, to show the layer appends kCorsVary instead of
            // replacing it.
            response.headers.add("vary", "accept-encoding");
            return response;
        });
        return wrap(inner, cors_layer(std::move(config)));
    }
};

TEST_P(HttpCorsTest, Headers) {
    const auto& row = GetParam();
    Service service = pipeline(row.any_origin ? any_config() : predicate_config());
    Request request;
    request.method = row.method;
    request.target = "/anything?x=1";
    if (row.origin) request.headers.add("Origin", *row.origin);
    // Sent on every row, even GET and POST, so only the method decides whether a request is a
    // preflight.
    request.headers.add("Access-Control-Request-Method", "POST");
    Response response = call(service, request);

    EXPECT_EQ(header(response, "access-control-allow-origin"), row.allow_origin);
    // At most one allow-origin value in any case.
    EXPECT_EQ(all(response, "access-control-allow-origin").size(), row.allow_origin ? 1u : 0u);
    // No row gets credentials or exposed headers.
    EXPECT_EQ(header(response, "access-control-allow-credentials"), std::nullopt);
    EXPECT_EQ(header(response, "access-control-expose-headers"), std::nullopt);

    // An exact, case-sensitive comparison: the lower-case "options" row expects the inner service
    // to run.
    const bool preflight = std::string(row.method) == "OPTIONS";
    if (preflight) {
        // Answered by the layer itself, whatever the path.
        EXPECT_EQ(inner_calls, 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "");
        // Only kCorsVary, since the inner service that adds accept-encoding never ran.
        EXPECT_EQ(all(response, "vary"), std::vector<std::string>{std::string(kCorsVary)});
        EXPECT_EQ(header(response, "access-control-allow-methods"),
                  row.any_origin ? "GET,PUT,POST,OPTIONS" : "GET,POST,OPTIONS");
        EXPECT_EQ(header(response, "access-control-allow-headers"),
                  row.any_origin ? "*" : "authorization,content-type");
        EXPECT_EQ(header(response, "access-control-max-age"),
                  row.any_origin ? std::nullopt : std::optional<std::string>("600"));
        EXPECT_EQ(header(response, "content-type"), std::nullopt);
    } else {
        EXPECT_EQ(inner_calls, 1);
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, "inner");
        // Appended after what the response already had.
        EXPECT_EQ(all(response, "vary"), (std::vector<std::string>{"accept-encoding", std::string(kCorsVary)}));
        EXPECT_EQ(header(response, "access-control-allow-methods"), std::nullopt);
        EXPECT_EQ(header(response, "access-control-allow-headers"), std::nullopt);
        EXPECT_EQ(header(response, "access-control-max-age"), std::nullopt);
    }
}

// Rows without an Origin show that any_config sends "*" regardless, while predicate_config then
// sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCorsTest,
    ::testing::Values(
        CorsRow{"preflight_allowed", false, "OPTIONS", kAllowed, kAllowed},
        CorsRow{"preflight_other_origin", false, "OPTIONS", "http://localhost:5174", std::nullopt},
        CorsRow{"preflight_no_origin", false, "OPTIONS", std::nullopt, std::nullopt},
        CorsRow{"preflight_any", true, "OPTIONS", "https://game.example", "*"},
        CorsRow{"preflight_any_no_origin", true, "OPTIONS", std::nullopt, "*"},
        CorsRow{"get_allowed", false, "GET", kAllowed, kAllowed},
        CorsRow{"post_other_origin", false, "POST", "https://evil.example", std::nullopt},
        CorsRow{"get_no_origin", false, "GET", std::nullopt, std::nullopt},
        CorsRow{"get_any", true, "GET", "https://game.example", "*"},
        CorsRow{"get_any_no_origin", true, "GET", std::nullopt, "*"},
        CorsRow{"lower_case_options_is_not_a_preflight", true, "options", std::nullopt, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpCorsLayerTest, PredicateSeesTheOriginValue) {
    std::vector<std::string> asked;
    // Records what the predicate is asked and refuses, so only its input matters here.
    CorsConfig config{[&asked](std::string_view origin) {
                          asked.emplace_back(origin);
                          return false;
                      },
                      "GET", "*", std::nullopt};
    Service service = wrap(sync_service([](Request&) { return empty_response(200); }), cors_layer(config));
    Request request;
    request.method = "GET";
    request.target = "/";
    // Odd casing of the header name; the predicate still receives the value, so the layer finds
    // Origin whatever its case.
    request.headers.add("oRiGiN", "https://x.example");
    call(service, request);
    EXPECT_EQ(asked, std::vector<std::string>{"https://x.example"});
}

TEST(HttpCorsLayerTest, AllowOriginOfTheInnerResponseIsReplaced) {
    Service inner = sync_service([](Request&) {
        Response response = empty_response(200);
        // A stale value from the inner service, which must not survive next to the layer's own.
        response.headers.add("access-control-allow-origin", "https://stale.example");
        return response;
    });
    Service service = wrap(inner, cors_layer(predicate_config()));
    Request request;
    request.method = "GET";
    request.target = "/";
    request.headers.add("origin", kAllowed);
    Response response = call(service, request);
    EXPECT_EQ(all(response, "access-control-allow-origin"), std::vector<std::string>{kAllowed});
}

TEST(HttpCorsLayerTest, RouterRepliesGetTheHeadersAndOptionsNeverReachesTheRouter) {
    int fallback_calls = 0;
    Router router;
    router.get("/GetToys", sync_service([](Request&) { return text_response(200, "toys"); }))
        .options("/command", sync_service([](Request&) { return empty_response(204); }))
        .fallback(sync_service([&](Request&) {
            ++fallback_calls;
            return text_response(404, "fallback");
        }));
    Service service = wrap(std::move(router).into_service(), cors_layer(any_config()));

    Request wrong_method;
    wrong_method.method = "POST";
    wrong_method.target = "/GetToys";
    // The router refuses the method with 405 and an allow header; the layer still adds its headers
    // to that reply.
    Response refused = call(service, wrong_method);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(header(refused, "allow"), "GET,HEAD");
    EXPECT_EQ(header(refused, "access-control-allow-origin"), "*");
    EXPECT_EQ(all(refused, "vary"), std::vector<std::string>{std::string(kCorsVary)});

    // A route with its own OPTIONS handler, one with GET only, and a target with no route.
    for (const char* target : {"/command", "/GetToys", "/unlisted"}) {
        Request options;
        options.method = "OPTIONS";
        options.target = target;
        Response preflight = call(service, options);
        // 200 rather than the 204 of the router's OPTIONS handler, and no allow header: the layer
        // answered before the router.
        EXPECT_EQ(preflight.status, 200) << target;
        EXPECT_EQ(header(preflight, "allow"), std::nullopt) << target;
    }
    // The fallback never ran, so no OPTIONS request reached the router.
    EXPECT_EQ(fallback_calls, 0);
}

TEST(HttpCorsWireTest, PreflightOnTheWire) {
    test::TestServer server(
        wrap(sync_service([](Request&) { return text_response(200, "never"); }), cors_layer(predicate_config())));
    auto reply = test::http_request(server.port(), "OPTIONS", "/lan-mode",
                                    {{"Origin", kAllowed}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // On the wire the empty preflight body is sent with content-length 0.
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_EQ(reply.header("access-control-allow-origin"), kAllowed);
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "authorization,content-type");
    EXPECT_EQ(reply.header("access-control-max-age"), "600");
    EXPECT_EQ(reply.headers_named("vary"), std::vector<std::string>{std::string(kCorsVary)});
}

TEST(HttpCorsWireTest, VaryValuesKeepTheirOrderOnTheWire) {
    Service inner = sync_service([](Request&) {
        Response response = text_response(200, "ok");
        response.headers.add("vary", "accept-encoding");
        // A header between vary and the layer's additions, to check that vary values keep their
        // order once serialized.
        response.headers.add("x-between", "1");
        return response;
    });
    test::TestServer server(wrap(inner, cors_layer(any_config())));
    auto reply = test::http_request(server.port(), "GET", "/");
    // The inner service's vary first, the layer's second.
    EXPECT_EQ(reply.headers_named("vary"), (std::vector<std::string>{"accept-encoding", std::string(kCorsVary)}));
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace qv::http
