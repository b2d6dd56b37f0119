/*
 * Tests the HTTP router and the layer wrapping by driving each built service to completion on a
 * private io_context, then checking status, body and headers. A table of route rows is crossed
 * with a flag that turns a fallback service on or off, so every row runs twice. When the fallback
 * is on, rows that expect 404 expect the fallback's body instead. The remaining tests check that a
 * handler receives the full request, and that layers joined by wrap nest in order, can answer on
 * their own, also cover the router's own replies and keep their parts alive.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "http/service.hpp"

namespace qv::http {
namespace {

// Runs one service call synchronously. co_spawn with use_future schedules the coroutine on a fresh
// io_context, run() returns once it has finished, and get() yields the response or rethrows what
// the service threw. The request is passed by reference, which is sound because run() blocks until
// the call is over.
Response call(const Service& service, Request& request) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, service(request), boost::asio::use_future);
    io.run();
    return future.get();
}

Request make_request(std::string method, std::string target) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    return request;
}

// The body is captured by value, so each service keeps its own copy after the argument is gone;
// every call answers 200 with that text.
Service answer(std::string body) {
    return sync_service([body](Request&) { return text_response(200, body); });
}

// One router case. allow is the expected allow header, or nullopt where the reply must carry none.
// body is the plain router's body; the test replaces it for 404 rows when the fallback is on.
struct RouteRow {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::optional<std::string> allow;
};

// gtest calls PrintTo to show a parameter in failure output; printing only the name keeps those
// messages short.
void PrintTo(const RouteRow& row, std::ostream* os) { *os << row.name; }

// The rows show that HEAD is served by a GET route, that any on "/" accepts every method, and that
// a known path asked with an unlisted method gives 405 with the listed methods in allow.
Service bridge_like_router(bool with_fallback) {
    Router router;
    router.get("/GetToys", answer("get toys"))
        .post("/GetToys", answer("post toys"))
        .post("/lan-mode", answer("lan mode"))
        .options("/lan-mode", answer("options"))
        .put("/api/v2/hamp/start", answer("hamp start"))
        .on("DELETE", "/d", answer("delete"))
        .any("/", answer("root"));
    // The fallback echoes method and target so each case can tell which request reached it. Rows
    // expecting 405 keep that status with the fallback on, so only unmatched paths reach it.
    if (with_fallback) {
        router.fallback(sync_service([](Request& request) {
            return text_response(404, "fallback " + request.method + " " + request.target);
        }));
    }
    return std::move(router).into_service();
}

class HttpRouterTest : public ::testing::TestWithParam<std::tuple<RouteRow, bool>> {};

TEST_P(HttpRouterTest, Routes) {
    const auto& [row, with_fallback] = GetParam();
    Service service = bridge_like_router(with_fallback);
    Request request = make_request(row.method, row.target);
    Response response = call(service, request);

    int status = row.status;
    std::string body = row.body;
    // For example, GET /nothing with the fallback expects "fallback GET /nothing" with status 404,
    // because the fallback itself answers 404.
    if (status == 404 && with_fallback) body = std::string("fallback ") + row.method + " " + row.target;
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
    auto allow = response.headers.get("allow");
    // Copies the header value into an owned string, so that presence and value are compared
    // against row.allow in one check.
    EXPECT_EQ(allow ? std::optional<std::string>(*allow) : std::nullopt, row.allow);
    if (status == 405 || (status == 404 && !with_fallback)) {
        // The router's own replies carry nothing but the allow header.
        EXPECT_EQ(response.headers.fields().size(), row.allow ? 1u : 0u);
    }
}

// Combine crosses the 20 rows with Bool, giving 40 cases. The rows show that matching uses only
// the part before '?', compares it byte for byte without percent-decoding, and treats an empty
// path as "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRouterTest,
    ::testing::Combine(
        ::testing::Values(
            RouteRow{"get", "GET", "/GetToys", 200, "get toys", std::nullopt},
            RouteRow{"post_same_path", "POST", "/GetToys", 200, "post toys", std::nullopt},
            RouteRow{"head_uses_get", "HEAD", "/GetToys", 200, "get toys", std::nullopt},
            RouteRow{"query_ignored", "GET", "/GetToys?v=1&x", 200, "get toys", std::nullopt},
            RouteRow{"put_not_listed", "PUT", "/GetToys", 405, "", "GET,HEAD,POST"},
            RouteRow{"options_is_a_route", "OPTIONS", "/lan-mode", 200, "options", std::nullopt},
            RouteRow{"get_on_post_route", "GET", "/lan-mode", 405, "", "POST,OPTIONS"},
            RouteRow{"head_without_get", "HEAD", "/lan-mode", 405, "", "POST,OPTIONS"},
            RouteRow{"post_on_put_route", "POST", "/api/v2/hamp/start", 405, "", "PUT"},
            RouteRow{"custom_method", "DELETE", "/d", 200, "delete", std::nullopt},
            RouteRow{"method_is_case_sensitive", "delete", "/d", 405, "", "DELETE"},
            RouteRow{"any_method", "PATCH", "/", 200, "root", std::nullopt},
            RouteRow{"any_method_with_query", "POST", "/?ip=1.2.3.4", 200, "root", std::nullopt},
            RouteRow{"empty_path_is_root", "GET", "?ip=x", 200, "root", std::nullopt},
            RouteRow{"path_case_matters", "GET", "/getToys", 404, "", std::nullopt},
            RouteRow{"trailing_slash_is_another_path", "GET", "/GetToys/", 404, "", std::nullopt},
            RouteRow{"prefix_is_another_path", "GET", "/GetToy", 404, "", std::nullopt},
            RouteRow{"unlisted", "GET", "/nothing", 404, "", std::nullopt},
            RouteRow{"unlisted_options", "OPTIONS", "/nothing?x=1", 404, "", std::nullopt},
            RouteRow{"encoded_path_not_decoded", "GET", "/Get%54oys", 404, "", std::nullopt}),
        ::testing::Bool()),
    [](const auto& info) {
        // Gives names such as get_plain and get_fallback; gtest needs unique names made of
        // letters, digits and underscores, which the row names keep.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_fallback" : "_plain");
    });

TEST(HttpRouterHandlerTest, HandlerSeesTheWholeRequest) {
    Router router;
    std::string seen;
    router.post("/echo", sync_service([&seen](Request& request) {
        // The handler sees the target with its query intact, so the query is dropped only for
        // matching.
        seen = request.method + " " + request.target + " " + request.body;
        return empty_response(204);
    }));
    Service service = std::move(router).into_service();
    Request request = make_request("POST", "/echo?a=b");
    request.body = "payload";
    EXPECT_EQ(call(service, request).status, 204);
    EXPECT_EQ(seen, "POST /echo?a=b payload");
}

// ---- Layers ---------------------------------------------------------------------------------

// Notes its name in the request on the way in and in the response on the way out.
Layer tracing_layer(std::string name, std::vector<std::string>& order) {
    // name is copied but order is captured by reference, so the vector must outlive every call of
    // the layer. The x-trace values show the nesting on each side.
    return [name, &order](Request& request, const Service& next) -> Task<Response> {
        order.push_back(name + " in");
        request.headers.add("x-trace", name);
        Response response = co_await next(request);
        order.push_back(name + " out");
        response.headers.add("x-trace", name);
        co_return response;
    };
}

TEST(HttpLayerTest, OutermostLayerSeesTheRequestFirstAndTheResponseLast) {
    std::vector<std::string> order;
    std::vector<std::string> seen_by_handler;
    Service inner = sync_service([&](Request& request) {
        order.push_back("handler");
        for (auto value : request.headers.get_all("x-trace")) seen_by_handler.emplace_back(value);
        return empty_response(200);
    });
    // Built from the inside out, like the bridge: the last wrap is the outermost layer.
    Service service = wrap(wrap(wrap(inner, tracing_layer("guard", order)), tracing_layer("log", order)),
                           tracing_layer("cors", order));
    Request request = make_request("GET", "/");
    Response response = call(service, request);

    // Request headers gather in the order the layers are entered, and response headers in the
    // order they are left, so the innermost guard comes first on the way out.
    EXPECT_EQ(order, (std::vector<std::string>{"cors in", "log in", "guard in", "handler", "guard out",
                                               "log out", "cors out"}));
    EXPECT_EQ(seen_by_handler, (std::vector<std::string>{"cors", "log", "guard"}));
    auto out = response.headers.get_all("x-trace");
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()),
              (std::vector<std::string>{"guard", "log", "cors"}));
}

TEST(HttpLayerTest, LayerMayAnswerWithoutTheInnerService) {
    int inner_calls = 0;
    Service inner = sync_service([&](Request&) {
        ++inner_calls;
        return empty_response(200);
    });
    // refuse never awaits next, so the inner service is not run and its 401 goes straight back to
    // the outer layer.
    Layer refuse = [](Request&, const Service&) -> Task<Response> {
        co_return text_response(401, "refused");
    };
    std::vector<std::string> order;
    Service service = wrap(wrap(inner, refuse), tracing_layer("outer", order));
    Request request = make_request("GET", "/");
    Response response = call(service, request);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(inner_calls, 0);
    // The refusal still passes the outer layer on its way back.
    EXPECT_EQ(order, (std::vector<std::string>{"outer in", "outer out"}));
}

TEST(HttpLayerTest, RouterRepliesPassTheLayers) {
    std::vector<std::string> order;
    Router router;
    router.post("/only-post", answer("x"));
    Service service = wrap(std::move(router).into_service(), tracing_layer("outer", order));
    // /only-post gets the router's 405 and /missing its 404; both must still carry the outer
    // layer's trace, and the two calls leave four entries in order.
    for (const char* target : {"/only-post", "/missing"}) {
        Request request = make_request("GET", target);
        Response response = call(service, request);
        EXPECT_EQ(response.headers.get("x-trace"), std::optional<std::string_view>("outer")) << target;
    }
    EXPECT_EQ(order.size(), 4u);
}

TEST(HttpLayerTest, WrappedServiceOutlivesTheOriginals) {
    // The pipeline keeps its parts alive: the router and layer objects are gone before the call.
    Service service;
    {
        Router router;
        router.get("/x", answer("kept"));
        Layer pass = [](Request& request, const Service& next) -> Task<Response> {
            co_return co_await next(request);
        };
        // The router and pass are destroyed when this block ends, so the call below only works if
        // the wrapped service holds what it needs.
        service = wrap(std::move(router).into_service(), std::move(pass));
    }
    Request request = make_request("GET", "/x");
    EXPECT_EQ(call(service, request).body, "kept");
}

}  // namespace
}  // namespace qv::http
