#include "http/service.hpp"

namespace qv::http {
namespace {

// Coroutines take their state by value so that a pending request never points into a lambda.
Task<Response> run_layer(std::shared_ptr<const Layer> layer, std::shared_ptr<const Service> inner,
                         Request& request) {
    co_return co_await (*layer)(request, *inner);
}

Task<Response> run_sync(std::shared_ptr<const SyncHandler> handler, Request& request) {
    co_return (*handler)(request);
}

}  // namespace

Service wrap(Service inner, Layer layer) {
    auto shared_inner = std::make_shared<const Service>(std::move(inner));
    auto shared_layer = std::make_shared<const Layer>(std::move(layer));
    return [shared_layer, shared_inner](Request& request) {
        return run_layer(shared_layer, shared_inner, request);
    };
}

Service sync_service(SyncHandler handler) {
    auto shared = std::make_shared<const SyncHandler>(std::move(handler));
    return [shared](Request& request) { return run_sync(shared, request); };
}

}  // namespace qv::http
