#pragma once
// Shorter limits for peers that stop reading, for the sessions opened during one test.

#include <optional>

#include "core/peer_watch.hpp"

namespace qv::test {

class ScopedPeerLimits {
public:
    explicit ScopedPeerLimits(PeerLimits limits) { set_peer_limits_for_tests(limits); }
    ~ScopedPeerLimits() { set_peer_limits_for_tests(std::nullopt); }
    ScopedPeerLimits(const ScopedPeerLimits&) = delete;
    ScopedPeerLimits& operator=(const ScopedPeerLimits&) = delete;
};

}  // namespace qv::test
