#pragma once
// A process-wide value that tests may replace while other threads read it: read and written
// whole, under its own lock.

#include <mutex>
#include <utility>

namespace qv {

template <class T>
class GuardedSetting {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qv
