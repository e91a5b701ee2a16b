// The stand-in engine: plays the engine for glue tests. It answers the interface functions
// that a tarsel library asks for, with its own value representation; loads the built
// library with dlopen and calls its entry function; runs initialization levels and
// main-loop callbacks; records class and method registrations; makes objects, calls their
// methods through both call entries and their audio virtuals; fakes the singletons
// ProjectSettings, Engine, DisplayServer and AudioServer; and records engine errors and
// printed lines.
// A library asking for an interface function the stand-in does not know is recorded in
// unknown_functions(), which every test should expect empty.
//
//   StandInEngine engine;                       // libtarsel_core.so, entry tarsel_core_init
//   ASSERT_TRUE(engine.load());                 // entry, then initialize Scene
//   Obj obj = engine.create("MidiIn");
//   CallOutcome r = engine.call(obj, "take", {});   // variant call
//   CallOutcome p = engine.ptrcall(obj, "take", {}); // pointer call
//   CallOutcome s = engine.call_static("MidiFile", "parse", {Value(PackedBytes{})});
//   EXPECT_TRUE(r.ok()); EXPECT_TRUE(engine.errors().empty());
//
// One engine at a time per process (the interface functions are plain C functions). Not
// thread-safe except call/ptrcall/virtual_call, which tests may run from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/binding.h"
#include "engine/gdextension.h"
#include "engine/value.h"

namespace tarsel::test {

struct StandInObject;

// A counted reference to an engine object, as a script variable holds one.
class Obj {
public:
    Obj() = default;
    explicit Obj(StandInObject* object, bool adopt = false);
    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    ~Obj();
    StandInObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset();
    // Lets go of the object without dropping its reference.
    StandInObject* release() { return std::exchange(object_, nullptr); }

private:
    StandInObject* object_ = nullptr;
};

// One argument: a plain value, an object (or a null object), or the frame buffer of _mix.
struct Arg {
    Value value;
    Obj object;
    bool is_object = false;
    StereoFrame* frames = nullptr;
    Arg(Value v) : value(std::move(v)) {}
    Arg(int i) : value(std::int64_t{i}) {}
    Arg(double d) : value(d) {}
    Arg(const char* s) : value(std::string(s)) {}
    Arg(Obj o) : object(std::move(o)), is_object(true) {}
    Arg(StereoFrame* f) : frames(f) {}
    static Arg null_object() {
        Arg a{Obj{}};
        return a;
    }
};

struct CallOutcome {
    Value value;
    Obj object;              // an object result
    gde::CallError error{};  // variant calls only
    bool found = true;       // false: no such method or virtual
    bool ok() const { return found && error.error == gde::call_ok; }
};

struct Version {
    std::uint32_t major = 4, minor = 5, patch = 0;
};

struct RegisteredMethod {
    std::string name;
    std::uint32_t flags = 0;
    bool has_result = false;
    std::int32_t result_type = 0, result_meta = 0;
    std::uint32_t result_usage = 0;
    std::string result_class;
    std::vector<std::string> params;
    std::vector<std::int32_t> param_types, param_metas;
    std::vector<std::uint32_t> param_usages;
    std::vector<std::string> param_classes;
    std::vector<std::uint32_t> param_hints;
    std::vector<std::string> param_hint_strings;
    gde::MethodCall call = nullptr;
    gde::MethodPtrCall ptrcall = nullptr;
    void* userdata = nullptr;
};

struct RegisteredClass {
    std::string name, parent;
    gde::ClassCreationInfo4 info{};
    std::map<std::string, RegisteredMethod> methods;
    std::vector<std::string> method_order;
};

class StandInEngine {
public:
    explicit StandInEngine(std::string library_path = TARSEL_CORE_PATH, std::string entry = "tarsel_core_init");
    ~StandInEngine();
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    // Set before open(): the version the engine reports; before main_loop_start(): the
    // project name setting (any value) and whether a display server exists.
    Version version;
    Value project_name = Value(std::string("Stand-in project"));
    bool display_server = true;
    double mix_rate = 48000.0;

    // dlopens the library and calls its entry function; returns the entry's answer.
    bool open();
    // open(), then initialize Scene, as the engine does for a Scene-minimum extension.
    bool load();
    void initialize(int level);
    void deinitialize(int level);
    void main_loop_start();
    void main_loop_frame();
    void main_loop_shutdown();
    int minimum_level() const { return init_.minimum_initialization_level; }
    bool main_loop_callbacks_registered() const { return loop_.startup_func != nullptr; }

    // Registrations: "+Class" and "-Class" entries in order.
    const std::vector<std::string>& registration_log() const;
    const RegisteredClass* find_class(const std::string& name) const;

    // A new object of a creatable class, as Class.new() does; empty when the class has no
    // create function or creation failed.
    Obj create(const std::string& class_name);
    CallOutcome call(const Obj& object, const std::string& method, std::vector<Arg> args);
    CallOutcome call_static(const std::string& class_name, const std::string& method, std::vector<Arg> args);
    CallOutcome ptrcall(const Obj& object, const std::string& method, std::vector<Arg> args);
    CallOutcome ptrcall_static(const std::string& class_name, const std::string& method, std::vector<Arg> args);
    // Looks the virtual up (with the engine's hash unless `hash` is given) and calls it.
    CallOutcome virtual_call(const Obj& object, const std::string& name, std::vector<Arg> args,
                             std::optional<std::uint32_t> hash = std::nullopt);
    bool has_virtual(const std::string& class_name, const std::string& name, std::uint32_t hash);

    // Raw access for benchmarks that call registered entries directly: the object's
    // instance pointer, and Variants in the stand-in's own representation (24 bytes).
    void* instance_of(const Obj& object) const;
    // The entry the engine calls for the virtual `name` of the object's class (looked up
    // with the engine's hash), null when there is none.
    gde::ClassCallVirtual virtual_entry(const Obj& object, const std::string& name);
    static void make_variant(const Value& value, void* out);
    static Value variant_value(const void* variant);
    static void destroy_variant(void* variant);

    int reference_count(const Obj& object) const;
    std::vector<std::int64_t> notifications(const Obj& object) const;
    int frees(const std::string& class_name) const;
    std::string class_of(const Obj& object) const;

    std::vector<std::string> errors() const;
    void clear_errors();
    const std::vector<std::string>& window_titles() const;
    // Lines printed through the engine's print utility, in order.
    std::vector<std::string> printed() const;
    const std::vector<std::string>& unknown_functions() const;
    int live_objects() const;

    // Redirects the process's standard error into a buffer until stop_capture, which
    // returns what was written.
    void start_capture();
    std::string stop_capture();

    // What the stand-in's interface functions reach; internal.
    struct State;

private:
    CallOutcome invoke(StandInObject* object, const RegisteredClass* cls, const std::string& method,
                       std::vector<Arg>& args, bool pointer);

    std::string path_, entry_;
    void* handle_ = nullptr;
    gde::Initialization init_{};
    gde::MainLoopCallbacks loop_{};
    std::vector<int> initialized_;
    int capture_fd_ = -1, saved_fd_ = -1;
};

}  // namespace tarsel::test
