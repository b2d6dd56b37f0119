#pragma once
// A service answers one request; a layer wraps a service with behaviour of its own.

#include <functional>
#include <memory>

#include "http/message.hpp"
#include "http/task.hpp"

namespace qv::http {

using Service = std::function<Task<Response>(Request&)>;

// A layer gets the request and the rest of the pipeline; it may answer by itself or call `next`.
using Layer = std::function<Task<Response>(Request&, const Service& next)>;

// Wraps `inner` in `layer`: requests pass the layer first, responses pass it last.
Service wrap(Service inner, Layer layer);

// Adapts a handler that answers at once.
using SyncHandler = std::function<Response(Request&)>;
Service sync_service(SyncHandler handler);

}  // namespace qv::http
