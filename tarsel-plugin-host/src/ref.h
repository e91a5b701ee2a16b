// An owning pointer to one reference of a VST3 object: releases it when dropped. Used for
// plug-in interfaces and our own host objects alike.
#pragma once

#include <utility>

#include "vst3/base.h"

namespace tarsel::host {

template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns (a new object, an out-pointer filled by
    // queryInterface or createInstance).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref retain(T* p) {
        if (p) p->addRef();
        return adopt(p);
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->addRef();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Asks `obj` for interface `I`; an empty Ref when it does not answer it.
template <class I, class U>
Ref<I> query(U* obj) {
    if (!obj) return {};
    void* out = nullptr;
    if (obj->queryInterface(vst3::uid_arg(I::iid), &out) != vst3::kResultOk || !out) return {};
    return Ref<I>::adopt(static_cast<I*>(out));
}

}  // namespace tarsel::host
