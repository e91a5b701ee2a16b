/*
 * Connects the C++ classes to the engine. Class files record ClassInfo entries through add_class;
 * register_classes hands those of one stage to the engine with their methods, and
 * unregister_classes removes them per level in reverse order. Each engine object carries an
 * InstanceBox, set both as the instance the engine passes to calls and as this library's binding,
 * so object_box can map an object back to its box. Calls enter through variant_call or ptr_call,
 * which turn any exception into an error report. Pin keeps a box alive and holds it shared or
 * exclusive for a call, and free_instance defers deleting a box that a Pin still holds.
 */
#include "engine/binding.h"

#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "engine/api.h"
#include "engine/extension.h"
#include "engine/values.h"
#include "os/threads.h"

namespace tarsel {

using namespace gde;

// Both names are made together on first use under call_once, so any thread may ask; base_id
// depends on this to fill info.base_id.
const void* class_name_id(const glue::ClassInfo& info) {
    std::call_once(info.ids_once, [&] {
        info.id = kept_string_name(info.name);
        info.base_id = kept_string_name(info.base);
    });
    return info.id;
}

namespace glue {

namespace {

// A class handed to the engine, with the initialisation level it came in at, so that level can
// later remove it.
struct Registered {
    ClassInfo* info;
    int level;
};

// `lock` guards both vectors. The ClassInfo records are owned through unique_ptr, so the pointers
// given out by add_class stay valid as the vector grows.
struct Registry {
    std::mutex lock;
    std::vector<std::unique_ptr<ClassInfo>> classes;
    std::vector<Registered> registered;  // in registration order
};

// Never destroyed: class files may add records from any static initialiser.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Calls class_name_id only for its side effect of making base_id.
const void* base_id(const ClassInfo& info) {
    class_name_id(info);
    return info.base_id;
}

// Up to this many objects held at once by one thread (nested calls through object arguments).
constexpr int max_held = 16;
// `depth` counts the nested holds of the same box by this thread; only the outermost one takes or
// releases box->hold.
struct Held {
    InstanceBox* box;
    Hold hold;
    int depth;
};
// One thread-local record, reached once per call: a dlopened library pays for each lookup.
struct HeldByThread {
    Held held[max_held];
    int count = 0;

    // A linear scan over at most max_held entries.
    Held* find(InstanceBox* box) {
        for (int i = 0; i < count; ++i)
            if (held[i].box == box) return &held[i];
        return nullptr;
    }
};
thread_local HeldByThread held_by_thread;

// The low bits of `pins` count live Pins, and free_instance sets freed_bit. If the value before
// this decrement was freed_bit|1, this was the last pin on an already freed object, so the box is
// deleted here. Example: freed_bit|2 drops to freed_bit|1, and the next unpin deletes the box.
void unpin(InstanceBox* box) {
    if (box->pins.fetch_sub(1, std::memory_order_acq_rel) == (InstanceBox::freed_bit | 1u)) delete box;
}

// These callbacks create and free nothing. attach stores the box as the binding directly, and the
// box's lifetime is handled by free_instance and unpin.
void* binding_create(void*, void*) { return nullptr; }
void binding_free(void*, void*, void*) {}
Bool binding_reference(void*, void*, Bool) { return 1; }
const InstanceBindingCallbacks binding_callbacks{&binding_create, &binding_free, &binding_reference};

// cls and object are set before the engine gets the box. object_set_instance makes the engine pass
// the box to method calls, and the binding lets object_box find it from the object.
void attach(void* object, const ClassInfo& info, InstanceBox* box) {
    box->cls = &info;
    box->object = object;
    api.object_set_instance(object, class_name_id(info), box);
    api.object_set_instance_binding(object, api.library, box, &binding_callbacks);
}

// Sends notification 0, not reversed, through Object.notification. The method bind is looked up
// once; if it is absent, the null is kept and every later call skips this.
void post_initialize(void* object) {
    static void* bind = api.classdb_get_method_bind(static_string_name("Object"), static_string_name("notification"),
                                                    hash_notification);
    if (!bind) return;
    const std::int64_t what = 0;
    const Bool reversed = 0;
    const void* args[] = {&what, &reversed};
    api.object_method_bind_ptrcall(bind, object, args, nullptr);
}

// The engine's create callback. If making the box throws, the base object just made is destroyed
// before returning null, so it is not left without a box. `notify` decides whether the
// notification is sent.
void* create_instance(void* userdata, Bool notify) {
    auto* info = static_cast<ClassInfo*>(userdata);
    void* object = api.classdb_construct_object2(base_id(*info));
    if (!object) {
        report_failure(info, "new", "the engine could not construct the base object");
        return nullptr;
    }
    InstanceBox* box = nullptr;
    try {
        box = info->make_default();
    } catch (...) {
        api.object_destroy(object);
        report_exception(info, "new", std::current_exception());
        return nullptr;
    }
    attach(object, *info, box);
    if (notify) post_initialize(object);
    return object;
}

// Unlike create_instance, this attaches to an object the engine already has and returns the box
// instead of the object.
void* recreate_instance(void* userdata, void* object) {
    auto* info = static_cast<ClassInfo*>(userdata);
    try {
        InstanceBox* box = info->make_default();
        attach(object, *info, box);
        return box;
    } catch (...) {
        report_exception(info, "new", std::current_exception());
        return nullptr;
    }
}

// `calls` is the pin count before the freed bit was set. When it is zero, no Pin holds the box and
// it is deleted now; otherwise the last unpin deletes it.
void free_instance(void*, void* instance) {
    auto* box = static_cast<InstanceBox*>(instance);
    // Once the freed bit is set, the call that holds the box may end and delete it at any
    // moment: nothing of the box is read after that.
    const ClassInfo* cls = box->cls;
    const std::uint32_t calls = box->pins.fetch_or(InstanceBox::freed_bit, std::memory_order_acq_rel);
    if (calls == 0) {
        delete box;
        return;
    }
    report_failure(cls, "free",
                   "the object was freed while a call still holds it; it is released when the call returns");
}

// An override is found only if both the name and the hash match. An exception while reading the
// name counts as no override.
ClassCallVirtual get_virtual(void* userdata, const void* name, std::uint32_t hash) {
    auto* info = static_cast<ClassInfo*>(userdata);
    try {
        const std::string text = read_string_name(name);
        for (const VirtualDef& v : info->virtuals)
            if (v.name == text && v.hash == hash) return v.call;
    } catch (...) {
    }
    return nullptr;
}

// The engine may pass no error record.
void fill_error(CallError* error, std::int32_t kind, std::int32_t argument, std::int32_t expected) {
    if (!error) return;
    error->error = kind;
    error->argument = argument;
    error->expected = expected;
}

// Reports the exception under way; returns the call-error record to give the engine.
CallFailure describe(const MethodDef& m, std::exception_ptr error) {
    // For an invalid argument, the reason gets the 1-based position and parameter name. Example:
    // argument 0 of a parameter named path with reason "not a file" becomes "argument 1 (path):
    // not a file". A position past the parameter list shows "?".
    try {
        std::rethrow_exception(error);
    } catch (const CallFailure& f) {
        CallFailure out = f;
        if (f.kind == call_invalid_argument) {
            const std::size_t i = static_cast<std::size_t>(f.argument);
            out.reason = "argument " + std::to_string(i + 1) + " (" + (i < m.params.size() ? m.params[i] : "?") +
                         "): " + f.reason;
        }
        return out;
    } catch (const std::exception& e) {
        return CallFailure{call_invalid_method, 0, 0, e.what()};
    } catch (...) {
        return CallFailure{call_invalid_method, 0, 0, "unknown failure"};
    }
}

// A failure inside a body, or a hold that cannot be taken, is reported with the
// invalid-method kind: an ordinary failed call to the engine, unlike the internal-bug kind.
void variant_call(void* userdata, void* instance, const void* const* args, Int count, void* ret, CallError* error) {
    // The count is checked both ways before the body runs, and the error's expected field is the
    // parameter count. Example: 3 arguments given for 2 parameters throw too-many with expected 2.
    // Static methods (Hold::none) get a null box even when an instance is passed.
    const auto& m = *static_cast<const MethodDef*>(userdata);
    try {
        const auto wanted = static_cast<Int>(m.params.size());
        if (count > wanted)
            throw CallFailure{call_too_many_arguments, 0, static_cast<std::int32_t>(wanted),
                              "too many arguments: " + std::to_string(count) + " given, " + std::to_string(wanted) + " expected"};
        if (count < wanted)
            throw CallFailure{call_too_few_arguments, 0, static_cast<std::int32_t>(wanted),
                              "too few arguments: " + std::to_string(count) + " given, " + std::to_string(wanted) + " expected"};
        if (m.hold != Hold::none && !instance) throw CallFailure{call_instance_is_null, 0, 0, "no object"};
        m.call_variant(m.hold == Hold::none ? nullptr : static_cast<InstanceBox*>(instance), args, ret);
        fill_error(error, call_ok, 0, 0);
    } catch (...) {
        const CallFailure f = describe(m, std::current_exception());
        report_failure(m.cls, m.name.c_str(), f.reason.c_str());
        fill_error(error, f.kind, f.argument, f.expected);
    }
}

// Unlike variant_call, this does no argument count check and has no error record, so a failure is
// only reported.
void ptr_call(void* userdata, void* instance, const void* const* args, void* ret) {
    const auto& m = *static_cast<const MethodDef*>(userdata);
    try {
        if (m.hold != Hold::none && !instance) throw CallFailure{call_instance_is_null, 0, 0, "no object"};
        m.call_ptr(m.hold == Hold::none ? nullptr : static_cast<InstanceBox*>(instance), args, ret);
    } catch (...) {
        const CallFailure f = describe(m, std::current_exception());
        report_failure(m.cls, m.name.c_str(), f.reason.c_str());
    }
}

// An empty engine String built once and kept for the process.
const void* empty_string() {
    static const void* empty = [] {
        auto* slot = new Slot;
        write_string(slot->bytes, "");
        return static_cast<const void*>(slot->bytes);
    }();
    return empty;
}

// An engine String made once per text and kept for the process (hint strings).
const void* kept_string(const char* text) {
    static std::mutex lock;
    static auto* kept = new std::map<std::string, Slot*>;
    std::lock_guard guard(lock);
    Slot*& slot = (*kept)[text];
    if (!slot) {
        slot = new Slot;
        write_string(slot->bytes, text);
    }
    return slot->bytes;
}

// With no name (results), the name is an empty StringName. class_name is filled only for
// object-typed values. An element type becomes an array type hint with the element as its hint
// string. nil-is-variant usage is set only for results typed as any.
PropertyInfo property(const TypeInfo& t, const char* name, bool result) {
    PropertyInfo p{};
    p.type = static_cast<VariantType>(t.type);
    p.name = const_cast<void*>(name ? kept_string_name(name) : static_string_name(""));
    const ClassInfo* object_class = t.object_class ? t.object_class() : nullptr;
    p.class_name = const_cast<void*>(object_class ? class_name_id(*object_class) : static_string_name(""));
    p.hint = t.element ? property_hint_array_type : 0;
    p.hint_string = const_cast<void*>(t.element ? kept_string(t.element) : empty_string());
    p.usage = usage_default | (t.any && result ? usage_nil_is_variant : 0);
    return p;
}

// `args`, `metas` and `result` must live until the registration call, which reads them through
// pointers. Flags: exclusive hold gives a plain method, shared a const one, and no hold a static
// one.
void register_methods(const ClassInfo& info) {
    for (const auto& m : info.methods) {
        std::vector<PropertyInfo> args;
        std::vector<ArgumentMetadata> metas;
        for (std::size_t i = 0; i < m->params.size(); ++i) {
            args.push_back(property(m->param_types[i], m->params[i].c_str(), false));
            metas.push_back(static_cast<ArgumentMetadata>(m->param_types[i].meta));
        }
        PropertyInfo result = property(m->result, nullptr, true);
        ClassMethodInfo mi{};
        mi.name = const_cast<void*>(kept_string_name(m->name));
        mi.method_userdata = m.get();
        mi.call_func = &variant_call;
        mi.ptrcall_func = &ptr_call;
        mi.method_flags = m->hold == Hold::exclusive ? method_normal
                          : m->hold == Hold::shared  ? method_normal | method_const
                                                     : method_normal | method_static;
        mi.has_return_value = m->has_result ? 1 : 0;
        mi.return_value_info = m->has_result ? &result : nullptr;
        mi.return_value_metadata = static_cast<ArgumentMetadata>(m->has_result ? m->result.meta : 0);
        mi.argument_count = static_cast<std::uint32_t>(args.size());
        mi.arguments_info = args.empty() ? nullptr : args.data();
        mi.arguments_metadata = metas.empty() ? nullptr : metas.data();
        api.classdb_register_extension_class_method(api.library, class_name_id(info), &mi);
    }
}

// Only creatable classes, those add_class gave a RefCounted base, get create functions; the others
// are registered abstract. get_virtual is installed only when the class declares virtuals. The
// class is registered before its methods, which are added under its name.
void register_one(ClassInfo& info) {
    ClassCreationInfo4 ci{};
    ci.is_abstract = info.creatable ? 0 : 1;
    ci.is_exposed = 1;
    ci.icon_path = empty_string();
    if (info.creatable) {
        ci.create_instance_func = &create_instance;
        ci.recreate_instance_func = &recreate_instance;
    }
    ci.free_instance_func = &free_instance;
    if (!info.virtuals.empty()) ci.get_virtual_func = &get_virtual;
    ci.class_userdata = &info;
    api.classdb_register_extension_class5(api.library, class_name_id(info), base_id(info), &ci);
    register_methods(info);
}

}  // namespace

// Shared holds are tracked only on request; none and exclusive holds always are. The pin is taken
// first so free_instance cannot delete the box during the call, and every throw after it unpins. A
// tracked box already held by this thread fails if either hold is exclusive, since waiting here
// could never succeed; two shared holds just deepen the existing record.
Pin::Pin(InstanceBox* box, Hold hold, Tracking tracking)
    : box_(box), hold_(hold), tracked_(tracking == tracked || hold != Hold::shared) {
    if (!box) {
        if (hold != Hold::none) throw CallFailure{call_instance_is_null, 0, 0, "no object"};
        return;
    }
    box->pins.fetch_add(1, std::memory_order_acq_rel);
    if (hold == Hold::none) return;
    HeldByThread* mine_all = tracked_ ? &held_by_thread : nullptr;
    if (mine_all) {
        if (Held* mine = mine_all->find(box)) {
            if (mine->hold == Hold::exclusive || hold == Hold::exclusive) {
                unpin(box);
                throw CallFailure{call_invalid_method, 0, 0,
                                  "the object is already in use by a call on this thread that conflicts with this one"};
            }
            ++mine->depth;
            return;
        }
        if (mine_all->count == max_held) {
            unpin(box);
            throw CallFailure{call_invalid_method, 0, 0, "too many objects held by one thread"};
        }
    }
    // box->hold counts shared holders when it is zero or more, and is -1 while exclusive. A shared
    // hold waits while the value is negative, then increments it by compare-exchange. An exclusive
    // hold swaps 0 for -1 and waits while any other value is present. Example: with two readers
    // (2), a writer sleeps until it reads 0.
    if (hold == Hold::shared) {
        std::int32_t state = box->hold.load(std::memory_order_relaxed);
        for (;;) {
            if (state < 0) {
                os::wait_while_equal(box->hold, state);
                state = box->hold.load(std::memory_order_relaxed);
            } else if (box->hold.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
                break;
            }
        }
    } else {
        for (;;) {
            std::int32_t state = 0;
            if (box->hold.compare_exchange_weak(state, -1, std::memory_order_acquire, std::memory_order_relaxed)) break;
            // A weak compare-exchange may fail spuriously and leave state at 0; it then retries
            // without waiting.
            if (state != 0) os::wait_while_equal(box->hold, state);
        }
    }
    if (mine_all) mine_all->held[mine_all->count++] = Held{box, hold, 1};
}

// Untracked holds are always the outermost. A tracked record whose depth reaches zero is replaced
// by the last record, so the order of the thread's records is not kept.
Pin::~Pin() {
    if (!box_) return;
    if (hold_ != Hold::none) {
        bool last = true;
        if (tracked_) {
            HeldByThread& mine_all = held_by_thread;
            Held* mine = mine_all.find(box_);
            last = --mine->depth == 0;
            if (last) *mine = mine_all.held[--mine_all.count];
        }
        if (last) {
            if (hold_ == Hold::shared) {
                // A fetch_sub result of 1 means this was the last shared holder, so any waiting
                // exclusive hold is woken.
                if (box_->hold.fetch_sub(1, std::memory_order_release) == 1) os::wake_waiters(box_->hold);
            } else {
                box_->hold.store(0, std::memory_order_release);
                os::wake_waiters(box_->hold);
            }
        }
    }
    // Unpinned last, so the box stays alive while its hold is released.
    unpin(box_);
}

// The position becomes the call error's argument, which describe later turns into the 1-based
// prefix.
void fail_argument(std::size_t position, const ArgumentError& error) {
    throw CallFailure{call_invalid_argument, static_cast<std::int32_t>(position), error.expected_type, error.reason};
}

// Destroys the object this handle owned before taking over the other's; self-assignment is left
// unchanged.
ObjectHandle& ObjectHandle::operator=(ObjectHandle&& other) noexcept {
    if (this != &other) {
        if (object_) api.object_destroy(object_);
        object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
}

ObjectHandle::~ObjectHandle() {
    if (object_) api.object_destroy(object_);
}

// Owns `box` from the call on: it is deleted if the engine cannot make the base object.
void* construct_object(const ClassInfo& info, InstanceBox* box) {
    void* object = api.classdb_construct_object2(base_id(info));
    if (!object) {
        delete box;
        throw std::runtime_error("the engine could not construct a " + info.base);
    }
    attach(object, info, box);
    post_initialize(object);
    return object;
}

namespace {
// A null object reads as no box. Any other object must carry this library's binding with exactly
// the expected class; a subclass does not match.
InstanceBox* object_box(void* object, const ClassInfo* expected) {
    if (!object) return nullptr;
    auto* box = static_cast<InstanceBox*>(api.object_get_instance_binding(object, api.library, &binding_callbacks));
    if (!box || box->cls != expected)
        throw ArgumentError{type_object, "expected a " + (expected ? expected->name : std::string("tarsel")) + " object"};
    return box;
}
}  // namespace

// Nil gives null, and any type other than object is an argument error expecting an object.
InstanceBox* object_from_variant(const void* variant, const ClassInfo* expected) {
    const VariantType type = api.variant_get_type(variant);
    if (type == type_nil) return nullptr;
    if (type != type_object)
        throw ArgumentError{type_object, "expected a " + (expected ? expected->name : std::string("tarsel")) + " object"};
    void* object = nullptr;
    api.types[type_object].from_variant(&object, const_cast<void*>(variant));
    return object_box(object, expected);
}

// In a ptrcall, the value points at the object pointer.
InstanceBox* object_from_ptr(const void* value, const ClassInfo* expected) {
    return object_box(*static_cast<void* const*>(value), expected);
}

// `ret` already holds a value, so it is destroyed before the object is written. The handle is
// released only after that write.
void object_to_variant(void* ret, ObjectHandle&& object) {
    void* raw = object.get();
    api.variant_destroy(ret);
    api.types[type_object].to_variant(ret, &raw);
    object.release();
}

// Writes the object into a ptrcall return slot through ref_set_object.
void object_to_ptr(void* ret, ObjectHandle&& object) {
    api.ref_set_object(ret, object.get());
    object.release();
}

// Classes are creatable only when their base is exactly "RefCounted".
ClassInfo* add_class(const char* name, const char* base, Stage stage) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto info = std::make_unique<ClassInfo>();
    info->name = name;
    info->base = base;
    info->stage = stage;
    info->creatable = std::strcmp(base, "RefCounted") == 0;
    r.classes.push_back(std::move(info));
    return r.classes.back().get();
}

// Pairs not in the table give 0.
std::uint32_t virtual_hash(const std::string& base, const std::string& name) {
    struct Entry {
        const char* base;
        const char* name;
        std::uint32_t hash;
    };
    static constexpr Entry table[] = {
        {"AudioStream", "_instantiate_playback", 0xB86659F7},
        {"AudioStream", "_get_stream_name", 0x0C053DD0},
        {"AudioStream", "_get_length", 0x67C0E66E},
        {"AudioStream", "_is_monophonic", 0x0232A5E1},
        {"AudioStreamPlayback", "_start", 0x1647D661},
        {"AudioStreamPlayback", "_stop", 0xBFDD6D64},
        {"AudioStreamPlayback", "_is_playing", 0x0232A5E1},
        {"AudioStreamPlayback", "_get_loop_count", 0xE8C5525A},
        {"AudioStreamPlayback", "_get_playback_position", 0x67C0E66E},
        {"AudioStreamPlayback", "_seek", 0x1647D661},
        {"AudioStreamPlayback", "_mix", 0x3730AA1B},
    };
    for (const Entry& e : table)
        if (base == e.base && name == e.name) return e.hash;
    return 0;
}

// Never throws, so it can be called from catch blocks and engine callbacks. The text reads
// "Class.method: reason", with "?" for a missing class. When the engine's printer is not loaded,
// it writes to stderr instead.
void report_failure(const ClassInfo* cls, const char* method, const char* reason) noexcept {
    try {
        const std::string where = (cls ? cls->name : std::string("?")) + "." + method;
        const std::string text = where + ": " + reason;
        if (api.print_error_with_message)
            api.print_error_with_message(text.c_str(), reason, where.c_str(), "tarsel_core", 0, 0);
        else
            std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    } catch (...) {
    }
}

// Picks the message by exception kind: the reason of a CallFailure or ArgumentError, what() for a
// standard exception, else a fixed text.
void report_exception(const ClassInfo* cls, const char* name, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const CallFailure& f) {
        report_failure(cls, name, f.reason.c_str());
    } catch (const ArgumentError& e) {
        report_failure(cls, name, e.reason.c_str());
    } catch (const std::exception& e) {
        report_failure(cls, name, e.what());
    } catch (...) {
        report_failure(cls, name, "unknown failure");
    }
}

// Ends the process after printing "Class.what why".
void bad_declaration(const ClassInfo* cls, const char* what, const char* why) {
    std::fprintf(stderr, "tarsel_core: %s.%s %s\n", cls ? cls->name.c_str() : "?", what, why);
    std::abort();
}

}  // namespace glue

// Only classes of this stage are registered; the level is kept so unregister_classes can remove
// them with it.
void register_classes(Stage stage, int level) {
    glue::Registry& r = glue::registry();
    std::lock_guard guard(r.lock);
    for (auto& info : r.classes) {
        if (info->stage != stage) continue;
        glue::register_one(*info);
        r.registered.push_back({info.get(), level});
    }
}

// Walks newest first, so classes registered later are removed before earlier ones, then drops this
// level's entries from the list.
void unregister_classes(int level) {
    glue::Registry& r = glue::registry();
    std::lock_guard guard(r.lock);
    for (auto it = r.registered.rbegin(); it != r.registered.rend(); ++it)
        if (it->level == level) api.classdb_unregister_extension_class(api.library, class_name_id(*it->info));
    std::erase_if(r.registered, [&](const glue::Registered& e) { return e.level == level; });
}

}  // namespace tarsel
