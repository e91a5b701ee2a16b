// Method binding: how an engine class of tarsel is declared. A class file gives its plain
// instance type and one line per method or audio virtual; this layer does registration,
// argument conversion, holds, the catch-all and the engine error, once for all classes.
//
// A class file (linked whole into the library, so its registrar runs at load):
//
//   // tarsel_core/src/music/midi_file_class.cpp
//   #include "engine/binding.h"
//   struct MidiFileInstance {};                       // the default instance
//   static PackedFloat64 midi_file_parse(PackedBytes bytes) { ... }
//   static const ClassDef midi_file = define_class<MidiFileInstance>("MidiFile", "RefCounted", Stage::core)
//       .static_method("parse", &midi_file_parse, {"bytes"});
//
//   .method("open", &MidiIn::open, {"index"})        normal: holds the object exclusively
//   .const_method("take", &MidiIn::take, {})          const: holds it shared (const member only)
//   .static_method("parse", &parse, {"bytes"})        static: free function, no object, no hold
//   .create_with(&sound_set_init)                     default instance from a factory (may throw)
//
// Bodies take and return bool, int64_t, int32_t (range-checked), double, float, std::string,
// Value (any engine value), ValueDict, ValueArray, the Packed* vectors of engine/value.h,
// `const Other*` for an object parameter of another tarsel class (null for a null object;
// held shared for the call), and NewObject<Other> for a new object handed to the caller.
// A body reports an internal failure by throwing; the caller sees an engine error naming
// class, method and reason, and a failed call.
//
// The audio classes (bases AudioStream and AudioStreamPlayback, Stage::scene) are not
// creatable; their objects come from make_object(instance), and their virtuals are lines
//   .virtual_method<&SetPlayback::mix>("_mix")       const member: shared hold; else exclusive
// whose hash comes from the engine's table of the base class.
//
// A glue test loads the real library into the stand-in engine (tests/engine/stand_in.h;
// link tarsel_stand_in):
//   StandInEngine engine;
//   ASSERT_TRUE(engine.load());                      // entry, then initialize Scene
//   CallOutcome r = engine.call_static("MidiFile", "parse", {Value(PackedBytes{...})});
//   EXPECT_TRUE(r.ok()); EXPECT_EQ(r.value, ...);   // also ptrcall_static
//   Obj in = engine.create("MidiIn");                // MidiIn.new(); empty if not creatable
//   engine.call(in, "take", {});  engine.ptrcall(in, "take", {});
//   engine.virtual_call(playback, "_mix", {Arg(frames), Value(1.0), Value(256)});
//   EXPECT_THAT(engine.errors(), IsEmpty()); EXPECT_THAT(engine.unknown_functions(), IsEmpty());
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/value.h"

namespace tarsel {

// Initialization level at which a class is registered.
enum class Stage { core = 0, scene = 2 };

enum class Hold { exclusive, shared, none };

// One frame of the engine's mixing buffer.
struct StereoFrame {
    float left;
    float right;
};

// A byte result handed to the engine as a PackedByteArray with one copy, straight from
// `data` into the engine's array; `owner` keeps `data` alive until then. For large results
// (camera frames) that would otherwise be copied into a vector first.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

namespace glue {

struct ClassInfo;

// Object state that every instance of a tarsel class carries: the engine object it belongs
// to, its hold and its pin count (calls under way).
struct InstanceBox {
    const ClassInfo* cls = nullptr;
    void* object = nullptr;
    std::atomic<std::uint32_t> pins{0};  // calls under way, plus freed_bit once the engine let go
    std::atomic<std::int32_t> hold{0};   // readers (> 0) or one writer (-1)
    virtual ~InstanceBox() = default;
    static constexpr std::uint32_t freed_bit = 0x80000000u;
};

template <class T>
struct Box final : InstanceBox {
    T value;
    template <class... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
};

// Pins an instance and takes its hold for the scope of a call. Throws CallFailure when the
// same thread already holds it in a conflicting way. Hold::none pins only.
//
// Audio virtuals (`untracked`, shared holds only) skip the per-thread record of holds: it is a
// thread_local, and the first touch of one in a new thread of a loaded library allocates
// (always so under MinGW's emulated TLS), which the engine's audio thread must never do.
// Nothing is lost: the engine calls virtuals from its own servers, never nested inside one of
// our calls, and a shared hold cannot conflict with another shared one.
class Pin {
public:
    enum Tracking { tracked, untracked };
    Pin(InstanceBox* box, Hold hold, Tracking tracking = tracked);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

private:
    InstanceBox* box_;
    Hold hold_;
    bool tracked_;
};

// Engine type of a parameter or result.
struct TypeInfo {
    std::int32_t type = 0;
    std::int32_t meta = 0;
    const ClassInfo* (*object_class)() = nullptr;  // object types: the class, once defined
    bool any = false;                                // a Variant: any value
    const char* element = nullptr;                   // an Array typed to this engine type name
};

// A failed call, with the engine's call-error kind: caught at the call boundary.
struct CallFailure {
    std::int32_t kind;
    std::int32_t argument;
    std::int32_t expected;
    std::string reason;
};

// An argument the parameter's type does not take.
struct ArgumentError {
    std::int32_t expected_type;
    std::string reason;
};

[[noreturn]] void fail_argument(std::size_t position, const ArgumentError& error);

template <class T>
const ClassInfo*& class_slot() {
    static const ClassInfo* info = nullptr;
    return info;
}

// Engine object held by C++ code before it is handed to the engine; destroyed if never handed.
class ObjectHandle {
public:
    ObjectHandle() = default;
    explicit ObjectHandle(void* object) : object_(object) {}
    ObjectHandle(ObjectHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectHandle& operator=(ObjectHandle&& other) noexcept;
    ~ObjectHandle();
    void* release() { return std::exchange(object_, nullptr); }
    void* get() const { return object_; }

private:
    void* object_ = nullptr;
};

// Builds an engine object of the class's base, attaches and binds `box`, sends the
// post-initialize notification. On failure the box is freed and the error rethrown.
void* construct_object(const ClassInfo& info, InstanceBox* box);

// Conversions of one plain type, in the variant form and the pointer-call form. The `write`
// functions replace the result that the engine passes in, already constructed.
template <class T>
struct Conv;

#define TARSEL_CONV(T, TYPE, META)                          \
    template <>                                             \
    struct Conv<T> {                                        \
        using Stored = T;                                   \
        static constexpr std::int32_t type = TYPE;          \
        static constexpr std::int32_t meta = META;          \
        static T from_variant(const void* variant);         \
        static T from_ptr(const void* value);               \
        static void to_variant(void* ret, const T& value);  \
        static void to_ptr(void* ret, const T& value);      \
    };
TARSEL_CONV(bool, 1, 0)
TARSEL_CONV(std::int64_t, 2, 4)
TARSEL_CONV(std::int32_t, 2, 3)
TARSEL_CONV(double, 3, 10)
TARSEL_CONV(float, 3, 9)
TARSEL_CONV(std::string, 4, 0)
TARSEL_CONV(Value, 0, 0)
TARSEL_CONV(ValueDict, 27, 0)
TARSEL_CONV(ValueArray, 28, 0)
TARSEL_CONV(PackedBytes, 29, 0)
TARSEL_CONV(PackedInt32, 30, 0)
TARSEL_CONV(PackedInt64, 31, 0)
TARSEL_CONV(PackedFloat32, 32, 0)
TARSEL_CONV(PackedFloat64, 33, 0)
TARSEL_CONV(PackedStrings, 34, 0)
#undef TARSEL_CONV

template <>
struct Conv<SharedBytes> {
    static constexpr std::int32_t type = 29;
    static constexpr std::int32_t meta = 0;
    static void to_variant(void* ret, const SharedBytes& value);
    static void to_ptr(void* ret, const SharedBytes& value);
};

// The frame buffer of _mix, passed as a pointer to the pointer.
template <>
struct Conv<StereoFrame*> {
    using Stored = StereoFrame*;
    static constexpr std::int32_t type = 0;
    static constexpr std::int32_t meta = 0;
    static StereoFrame* from_ptr(const void* value) { return *static_cast<StereoFrame* const*>(value); }
};

// An object parameter: the instance of another tarsel class, pinned and held shared.
InstanceBox* object_from_variant(const void* variant, const ClassInfo* expected);
InstanceBox* object_from_ptr(const void* value, const ClassInfo* expected);

template <class C>
class ObjectArg {
public:
    explicit ObjectArg(InstanceBox* box) : box_(box), pin_(box ? std::make_unique<Pin>(box, Hold::shared) : nullptr) {}
    const C* get() const { return box_ ? &static_cast<Box<C>*>(box_)->value : nullptr; }

private:
    InstanceBox* box_;
    std::unique_ptr<Pin> pin_;
};

template <class C>
struct Conv<const C*> {
    using Stored = ObjectArg<C>;
    static constexpr std::int32_t type = 24;
    static constexpr std::int32_t meta = 0;
    static ObjectArg<C> from_variant(const void* v) { return ObjectArg<C>(object_from_variant(v, class_slot<C>())); }
    static ObjectArg<C> from_ptr(const void* v) { return ObjectArg<C>(object_from_ptr(v, class_slot<C>())); }
};

void object_to_variant(void* ret, ObjectHandle&& object);
void object_to_ptr(void* ret, ObjectHandle&& object);

}  // namespace glue

// A new object of tarsel class C, not yet handed to the engine. Returned by a body, it goes
// to the caller holding exactly one reference; dropped unhanded, it is destroyed.
template <class C>
class NewObject : public glue::ObjectHandle {
public:
    using glue::ObjectHandle::ObjectHandle;
};

// Makes an object of tarsel class C (its base class object, instance attached and bound,
// post-initialize notification sent). Throws on failure.
template <class C>
NewObject<C> make_object(C instance) {
    const glue::ClassInfo* info = glue::class_slot<C>();
    return NewObject<C>(glue::construct_object(*info, new glue::Box<C>(std::move(instance))));
}

namespace glue {

template <class C>
struct Conv<NewObject<C>> {
    static constexpr std::int32_t type = 24;
    static constexpr std::int32_t meta = 0;
    static void to_variant(void* ret, NewObject<C>&& o) { object_to_variant(ret, std::move(o)); }
    static void to_ptr(void* ret, NewObject<C>&& o) { object_to_ptr(ret, std::move(o)); }
};

template <class C>
const ClassInfo* class_of() {
    return class_slot<C>();
}
template <class T>
struct ObjectClassOf {
    static constexpr const ClassInfo* (*get)() = nullptr;
};
template <class C>
struct ObjectClassOf<const C*> {
    static constexpr const ClassInfo* (*get)() = &class_of<C>;
};
template <class C>
struct ObjectClassOf<NewObject<C>> {
    static constexpr const ClassInfo* (*get)() = &class_of<C>;
};

template <class T>
TypeInfo type_info() {
    return TypeInfo{Conv<T>::type, Conv<T>::meta, ObjectClassOf<T>::get, std::is_same_v<T, Value>};
}

template <class S>
decltype(auto) unwrap(S& stored) {
    if constexpr (requires { stored.get(); }) return stored.get();
    else return std::move(stored);
}

struct MethodDef {
    std::string name;
    Hold hold = Hold::none;
    std::vector<std::string> params;
    std::vector<TypeInfo> param_types;
    bool has_result = false;
    TypeInfo result;
    const ClassInfo* cls = nullptr;
    virtual ~MethodDef() = default;
    // Both throw on failure; the caller reports it. `box` is null for a static method.
    virtual void call_variant(InstanceBox* box, const void* const* args, void* ret) const = 0;
    virtual void call_ptr(InstanceBox* box, const void* const* args, void* ret) const = 0;
};

// A member of class C may serve instance type T when C is T or a public base of it.
template <class C, class T>
inline constexpr bool member_of = std::is_same_v<C, T> || (std::is_base_of_v<C, T> && std::is_convertible_v<T*, C*>);

template <class F>
struct Signature;
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> {
    using Result = R;
    using Self = C;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr bool is_const = false;
    static constexpr bool is_member = true;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (C::*)(A...)> {
    static constexpr bool is_const = true;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Self = void;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr bool is_const = false;
    static constexpr bool is_member = false;
};

template <class T, class F, class Args = typename Signature<F>::Args>
struct BoundMethod;

template <class T, class F, class... A>
struct BoundMethod<T, F, std::tuple<A...>> final : MethodDef {
    using R = typename Signature<F>::Result;
    F fn;
    explicit BoundMethod(F f) : fn(f) {}

    template <bool ViaVariant, std::size_t... I>
    void run(InstanceBox* box, const void* const* args, void* ret, std::index_sequence<I...>) const {
        std::tuple<typename Conv<A>::Stored...> values{read<A, ViaVariant>(args[I], I)...};
        Pin pin(box, hold);
        auto invoke = [&]() -> decltype(auto) {
            if constexpr (Signature<F>::is_member) return (static_cast<Box<T>*>(box)->value.*fn)(unwrap(std::get<I>(values))...);
            else return fn(unwrap(std::get<I>(values))...);
        };
        if constexpr (std::is_void_v<R>) {
            invoke();
        } else {
            R result = invoke();
            if constexpr (ViaVariant) Conv<R>::to_variant(ret, std::move(result));
            else Conv<R>::to_ptr(ret, std::move(result));
        }
    }

    template <class P, bool ViaVariant>
    static typename Conv<P>::Stored read(const void* arg, std::size_t position) {
        try {
            if constexpr (ViaVariant) return Conv<P>::from_variant(arg);
            else return Conv<P>::from_ptr(arg);
        } catch (const ArgumentError& error) {
            fail_argument(position, error);
        }
    }

    void call_variant(InstanceBox* box, const void* const* args, void* ret) const override {
        run<true>(box, args, ret, std::index_sequence_for<A...>{});
    }
    void call_ptr(InstanceBox* box, const void* const* args, void* ret) const override {
        run<false>(box, args, ret, std::index_sequence_for<A...>{});
    }
};

using VirtualCall = void (*)(void* instance, const void* const* args, void* ret);

struct VirtualDef {
    std::string name;
    std::uint32_t hash;
    VirtualCall call;
};

struct ClassInfo {
    std::string name;
    std::string base;
    Stage stage = Stage::core;
    bool creatable = true;
    std::function<InstanceBox*()> make_default;
    std::vector<std::unique_ptr<MethodDef>> methods;
    std::vector<VirtualDef> virtuals;
    // Engine names of the class and its base, made once on first use.
    mutable std::once_flag ids_once;
    mutable const void* id = nullptr;
    mutable const void* base_id = nullptr;
};

// Adds a class record to the process-wide registry (locked; at library load).
ClassInfo* add_class(const char* name, const char* base, Stage stage);
// The engine hash of a virtual of `base`, 0 when `base` has no such virtual.
std::uint32_t virtual_hash(const std::string& base, const std::string& name);
// Prints an engine error about a failed call and returns. Never throws.
void report_failure(const ClassInfo* cls, const char* method, const char* reason) noexcept;
[[noreturn]] void bad_declaration(const ClassInfo* cls, const char* what, const char* why);

// T is the instance type; Fn a member of it or of a public base.
template <class T, auto Fn>
struct VirtualThunk {
    static inline const char* name = "";
    static inline const ClassInfo* cls = nullptr;

    static void call(void* instance, const void* const* args, void* ret) {
        using F = decltype(Fn);
        using S = Signature<F>;
        try {
            run(static_cast<InstanceBox*>(instance), args, ret, typename S::Args{},
                std::make_index_sequence<std::tuple_size_v<typename S::Args>>{});
        } catch (...) {
            report_current(instance);
        }
    }

    template <class... A, std::size_t... I>
    static void run(InstanceBox* box, const void* const* args, void* ret, std::tuple<A...>, std::index_sequence<I...>) {
        using S = Signature<decltype(Fn)>;
        using R = typename S::Result;
        std::tuple<typename Conv<A>::Stored...> values{Conv<A>::from_ptr(args[I])...};
        Pin pin(box, S::is_const ? Hold::shared : Hold::exclusive, S::is_const ? Pin::untracked : Pin::tracked);
        if constexpr (std::is_void_v<R>) {
            (static_cast<Box<T>*>(box)->value.*Fn)(unwrap(std::get<I>(values))...);
        } else {
            Conv<R>::to_ptr(ret, (static_cast<Box<T>*>(box)->value.*Fn)(unwrap(std::get<I>(values))...));
        }
    }

    static void report_current(void*) noexcept;
};

void report_exception(const ClassInfo* cls, const char* name, std::exception_ptr error) noexcept;

template <class T, auto Fn>
void VirtualThunk<T, Fn>::report_current(void*) noexcept {
    report_exception(cls, name, std::current_exception());
}

}  // namespace glue

// Handle of a registered class's name (an engine StringName), made once on first use.
const void* class_name_id(const glue::ClassInfo& info);

template <class T>
const void* class_id() {
    return class_name_id(*glue::class_slot<T>());
}

struct ClassDef {
    glue::ClassInfo* info;
};

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(glue::ClassInfo* info) : info_(info) {}
    operator ClassDef() const { return ClassDef{info_}; }

    template <class F>
    ClassBuilder& method(const char* name, F fn, std::initializer_list<const char*> params) {
        static_assert(glue::Signature<F>::is_member, "a normal method is a member function of the instance");
        return add(name, fn, params, Hold::exclusive);
    }
    template <class F>
    ClassBuilder& const_method(const char* name, F fn, std::initializer_list<const char*> params) {
        static_assert(glue::Signature<F>::is_const, "a const method is a const member function");
        return add(name, fn, params, Hold::shared);
    }
    template <class F>
    ClassBuilder& static_method(const char* name, F fn, std::initializer_list<const char*> params) {
        static_assert(!glue::Signature<F>::is_member, "a static method is a free or static function");
        return add(name, fn, params, Hold::none);
    }
    template <auto Fn>
    ClassBuilder& virtual_method(const char* name) {
        static_assert(glue::member_of<typename glue::Signature<decltype(Fn)>::Self, T>,
                      "a virtual is a member function of the instance or of a public base of it");
        const std::uint32_t hash = glue::virtual_hash(info_->base, name);
        if (!hash) glue::bad_declaration(info_, name, "is not a virtual of the base class");
        glue::VirtualThunk<T, Fn>::name = name;
        glue::VirtualThunk<T, Fn>::cls = info_;
        info_->virtuals.push_back({name, hash, &glue::VirtualThunk<T, Fn>::call});
        return *this;
    }
    // The last method's Array parameter `param` is registered as an Array typed to the engine
    // type named `element` ("PackedByteArray"), so scripts and the editor see what it takes.
    // The body still gets every element and must skip those of another type.
    ClassBuilder& typed_array(const char* param, const char* element) {
        if (info_->methods.empty()) glue::bad_declaration(info_, param, "names a parameter before any method");
        glue::MethodDef& def = *info_->methods.back();
        for (std::size_t i = 0; i < def.params.size(); ++i) {
            if (def.params[i] != param) continue;
            if (def.param_types[i].type != glue::Conv<ValueArray>::type)
                glue::bad_declaration(info_, param, "is not an Array parameter");
            def.param_types[i].element = element;
            return *this;
        }
        glue::bad_declaration(info_, param, "is not a parameter of the last method");
    }
    // The default instance comes from `factory`; a throw makes the creation fail.
    ClassBuilder& create_with(T (*factory)()) {
        info_->make_default = [factory]() -> glue::InstanceBox* { return new glue::Box<T>(factory()); };
        return *this;
    }

private:
    template <class F>
    ClassBuilder& add(const char* name, F fn, std::initializer_list<const char*> params, Hold hold) {
        using S = glue::Signature<F>;
        if constexpr (S::is_member)
            static_assert(glue::member_of<typename S::Self, T>,
                          "a method is a member of this class's instance or of a public base of it");
        auto def = std::make_unique<glue::BoundMethod<T, F>>(fn);
        if (params.size() != std::tuple_size_v<typename S::Args>)
            glue::bad_declaration(info_, name, "names a different number of parameters than its body takes");
        def->name = name;
        def->hold = hold;
        def->cls = info_;
        for (const char* p : params) def->params.emplace_back(p);
        fill_types(*def, typename S::Args{});
        if constexpr (!std::is_void_v<typename S::Result>) {
            def->has_result = true;
            def->result = glue::type_info<typename S::Result>();
        }
        info_->methods.push_back(std::move(def));
        return *this;
    }
    template <class... A>
    static void fill_types(glue::MethodDef& def, std::tuple<A...>) {
        (def.param_types.push_back(glue::type_info<A>()), ...);
    }

    glue::ClassInfo* info_;
};

// Declares tarsel class `name` over instance type T. Base "RefCounted" classes are creatable
// by scripts (default instance: T{} unless create_with says otherwise); the audio bases are not.
template <class T>
ClassBuilder<T> define_class(const char* name, const char* base, Stage stage) {
    glue::ClassInfo* info = glue::add_class(name, base, stage);
    glue::class_slot<T>() = info;
    if (info->creatable) {
        if constexpr (std::is_default_constructible_v<T>)
            info->make_default = []() -> glue::InstanceBox* { return new glue::Box<T>(); };
    }
    return ClassBuilder<T>(info);
}

}  // namespace tarsel
