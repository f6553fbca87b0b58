// An owned GObject reference (a GTK, WebKit, GIO or libsecret object), dropped with g_object_unref
// when its holder goes; moved, never copied. Platform code only: it includes GLib.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform {

template <typename T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a null pointer holds nothing).
    explicit GObjectRef(T* object) noexcept : object_(object) {}
    GObjectRef(GObjectRef&& other) noexcept : object_(other.release()) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    T* release() noexcept { return std::exchange(object_, nullptr); }
    // Drops the held reference and takes over object's.
    void reset(T* object = nullptr) noexcept {
        if (object_) g_object_unref(object_);
        object_ = object;
    }

private:
    T* object_ = nullptr;
};

}  // namespace platform
