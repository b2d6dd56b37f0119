#pragma once
// Waits for a condition that another thread brings about.

#include <chrono>
#include <thread>
#include "support/due.hpp"

namespace qv::test {

// Polls every 2 ms until `condition()` holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kDue) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace qv::test
