/*
 * Builds an exact-path route table and then freezes it into a Service. into_service moves the
 * routes into an immutable table shared by every copy of the returned callable. dispatch looks up
 * the request path first and then the method.
 */
#include "http/router.hpp"

#include <memory>

namespace qv::http {
namespace {

struct RouteTable {
    std::map<std::string, Router::Route, std::less<>> routes;
    Service fallback;
};

// Lists methods in registration order; GET then POST gives "GET,HEAD,POST".
std::string allow_header(const Router::Route& route) {
    std::string allow;
    for (const auto& [method, _] : route.methods) {
        if (!allow.empty()) allow += ",";
        allow += method;
        if (method == "GET") allow += ",HEAD";
    }
    return allow;
}

// A route's catch-all handler beats any listed method, and among duplicates the first one
// registered wins. HEAD falls back to GET only when no HEAD handler is listed.
const Service* find_method(const Router::Route& route, std::string_view method) {
    if (route.any_method) return &route.any_method;
    for (const auto& [m, handler] : route.methods) {
        if (m == method) return &handler;
    }
    if (method == "HEAD") return find_method(route, "GET");
    return nullptr;
}

// The lookup uses request.path(), so the query is ignored, and the transparent comparator lets it
// search by view. The request is held by reference, so the caller must keep it alive until the
// task ends.
Task<Response> dispatch(std::shared_ptr<const RouteTable> table, Request& request) {
    auto found = table->routes.find(request.path());
    if (found == table->routes.end()) {
        if (table->fallback) co_return co_await table->fallback(request);
        co_return empty_response(404);
    }
    const Service* handler = find_method(found->second, request.method);
    if (!handler) {
        Response refused = empty_response(405);
        refused.headers.add("allow", allow_header(found->second));
        co_return refused;
    }
    co_return co_await (*handler)(request);
}

}  // namespace

Router& Router::on(std::string method, std::string path, Service handler) {
    // operator[] creates the route on first use; a second handler for the same method is appended,
    // not replaced.
    routes_[std::move(path)].methods.emplace_back(std::move(method), std::move(handler));
    return *this;
}

Router& Router::any(std::string path, Service handler) {
    routes_[std::move(path)].any_method = std::move(handler);
    return *this;
}

Router& Router::fallback(Service handler) {
    fallback_ = std::move(handler);
    return *this;
}

Service Router::into_service() && {
    auto table = std::make_shared<const RouteTable>(RouteTable{std::move(routes_), std::move(fallback_)});
    return [table](Request& request) { return dispatch(table, request); };
}

}  // namespace qv::http
