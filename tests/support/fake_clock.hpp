#pragma once
// A monotonic clock that moves only when the test says so, readable from other threads.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/governor.hpp"

namespace qv::test {

class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
    void advance(std::chrono::steady_clock::duration by) { offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(); }
    MonotonicClock function() {
        return [this] { return now(); };
    }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace qv::test
