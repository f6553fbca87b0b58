// Result<T>: a value or an error text. Errors travel as results across module boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace util {

// A type of its own, so that returning err(...) from a function that gives Result<std::string>
// picks the error constructor, not the value one.
struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    // Built by index because in Result<std::string> both alternatives are std::string; only index
    // 0 or 1 tells them apart.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

    bool ok() const { return v_.index() == 0; }
    // Tests success, not the value: a Result<bool> holding false is still true here.
    explicit operator bool() const { return ok(); }

    // Needs ok(): on an error std::get throws std::bad_variant_access, as error() does on a value.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_); }

private:
    std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // With no value to hold, a default-constructed result means success.
    Result() = default;
    Result(Error e) : error_(std::move(e.text)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Empty on success, where the general template would throw.
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace util
