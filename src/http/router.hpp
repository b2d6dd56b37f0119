#pragma once
// Exact, case-sensitive path routing with per-method routes.
//
// A listed path asked with a method it lacks gets 405 with an empty body and an "allow" header; an
// unlisted path goes to the fallback, or gets 404 with an empty body. A GET route also answers HEAD.

#include <map>
#include <string>
#include <vector>

#include "http/service.hpp"

namespace qv::http {

class Router {
public:
    Router& get(std::string path, Service handler) { return on("GET", std::move(path), std::move(handler)); }
    Router& post(std::string path, Service handler) { return on("POST", std::move(path), std::move(handler)); }
    Router& put(std::string path, Service handler) { return on("PUT", std::move(path), std::move(handler)); }
    Router& options(std::string path, Service handler) {
        return on("OPTIONS", std::move(path), std::move(handler));
    }
    Router& any(std::string path, Service handler);
    Router& on(std::string method, std::string path, Service handler);
    Router& fallback(Service handler);

    // The finished router as a service; the router is moved into it.
    Service into_service() &&;

    struct Route {
        std::vector<std::pair<std::string, Service>> methods;  // in registration order
        Service any_method;
    };

private:
    std::map<std::string, Route, std::less<>> routes_;
    Service fallback_;
};

}  // namespace qv::http
