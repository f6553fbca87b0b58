// A process-wide value that any thread reads and only tests replace: a module keeps its timings
// or tools in one, its getter hands out a copy and its set_..._for_testing swaps the value.
#pragma once

#include <mutex>
#include <utility>

namespace util {

template <typename T>
class Overridable {
public:
    Overridable() = default;
    explicit Overridable(T initial) : value_(std::move(initial)) {}
    Overridable(const Overridable&) = delete;
    Overridable& operator=(const Overridable&) = delete;

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace util
