// A probe extension for glue tests: one class whose methods take and return every value
// type in each of the three holds, objects of our classes in and out, failures, slow calls
// for hold tests, and an audio stream and playback pair with every virtual.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/binding.h"
#include "engine/services.h"
#include "core/entry.h"
#include "os/threads.h"

namespace tarsel::probe {

// Holds the state behind the playback virtuals. start sets both playing and position; seek moves
// the position without touching playing.
struct ProbePlayback {
    bool playing = false;
    double position = 0.0;

    void start(double from) {
        playing = true;
        position = from;
    }
    void stop() { playing = false; }
    bool is_playing() const { return playing; }
    std::int64_t loop_count() const { return 3; }
    double playback_position() const { return position; }
    void seek(double to) { position = to; }
    // A null buffer or a non-positive count returns 0 and writes nothing. Otherwise every frame
    // gets left = rate_scale and right = -rate_scale, and the count comes back: (0.5, 4) gives
    // four (0.5, -0.5) frames and 4.
    std::int64_t mix(StereoFrame* buffer, float rate_scale, std::int64_t frames) {
        if (!buffer || frames <= 0) return 0;
        for (std::int64_t i = 0; i < frames; ++i) buffer[i] = StereoFrame{rate_scale, -rate_scale};
        return frames;
    }
};

struct ProbeStream {
    std::int64_t id = 0;
    // Wrapped by make_object so the engine receives a new object; the glue tests expect it to hold
    // one reference.
    NewObject<ProbePlayback> instantiate_playback() const { return make_object(ProbePlayback{}); }
    std::string stream_name() const { return "probe " + std::to_string(id); }
    double length() const { return 2.5; }
    bool is_monophonic() const { return true; }
};

// counter advances only in non-const methods, so it shows which bodies ran. inside and most_inside
// are atomic and mutable because const hold_for calls update them while running side by side.
struct Probe {
    std::int64_t counter = 0;
    mutable std::atomic<int> inside{0};
    mutable std::atomic<int> most_inside{0};

    // One instantiation per value type, made by PROBE_TYPE. normal takes the exclusive hold and
    // counts; shared does not count.
    template <class T> T normal(T v) { ++counter; return v; }
    template <class T> T shared(T v) const { return v; }

    std::int64_t count() const { return counter; }
    // The counter advances before the throw, so the body visibly ran even though the call failed.
    void fail() { ++counter; throw std::runtime_error("the probe was asked to fail"); }
    // Shared for `seconds`, counting the calls inside at once.
    std::int64_t hold_for(double seconds) const {
        // now is this call's 1-based place among the calls inside at once.
        const int now = ++inside;
        int seen = most_inside.load();
        // Raises most_inside to now unless another call has already raised it higher. On failure
        // compare_exchange_weak reloads seen, so the loop ends once seen ≥ now or the swap
        // succeeds.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        --inside;
        return now;
    }
    std::int64_t inside_now() const { return inside.load(); }
    std::int64_t most() const { return most_inside.load(); }
    // Exclusive: reports how many shared calls were inside when it ran (0 when it waited).
    std::int64_t exclusive_peek() { ++counter; return inside.load(); }
    // A null peer gives -1 so tests can tell it apart from a counter of 0.
    std::int64_t peer_shared(const Probe* other) const { return other ? other->counter : -1; }
    std::int64_t peer_exclusive(const Probe* other) { ++counter; return other ? other->counter : -1; }
    NewObject<ProbeStream> stream(std::int64_t id) const { return make_object(ProbeStream{id}); }
    // made is destroyed during unwinding; the glue test counts that as exactly one free.
    NewObject<ProbeStream> stream_then_fail() const {
        NewObject<ProbeStream> made = make_object(ProbeStream{1});
        throw std::runtime_error("failed after making a stream");
    }
};

// Identity function behind every static_ method.
template <class T> T pass(T v) { return v; }

// A background job that runs library code for `seconds` after the call returns.
bool start_job(double seconds) {
    // The result of start_detached is the call's result; the entry test expects true and then
    // waits for the thread at shut-down.
    return os::start_detached([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

struct Broken {
    int unused = 0;
};
// Always throws, so every create of ProbeBroken fails with this text.
Broken broken_default() { throw std::runtime_error("no default instance today"); }

// Three registrations per label, each with one parameter "v": an exclusive normal_ method, a const
// shared_ method, and a static_ function. Labels must match the glue test's samples.
#define PROBE_TYPE(label, T)                                   \
    .method("normal_" label, &Probe::normal<T>, {"v"})         \
        .const_method("shared_" label, &Probe::shared<T>, {"v"}) \
        .static_method("static_" label, &pass<T>, {"v"})

// Probe is a RefCounted class at the core stage, so it registers at level 0 along with
// ProbeBroken.
static const ClassDef probe = define_class<Probe>("Probe", "RefCounted", Stage::core)
    PROBE_TYPE("bool", bool) PROBE_TYPE("int", std::int64_t) PROBE_TYPE("int32", std::int32_t)
    PROBE_TYPE("float", double) PROBE_TYPE("float32", float) PROBE_TYPE("string", std::string)
    PROBE_TYPE("variant", Value) PROBE_TYPE("dictionary", ValueDict) PROBE_TYPE("array", ValueArray)
    PROBE_TYPE("bytes", PackedBytes) PROBE_TYPE("int32s", PackedInt32) PROBE_TYPE("int64s", PackedInt64)
    PROBE_TYPE("float32s", PackedFloat32) PROBE_TYPE("float64s", PackedFloat64) PROBE_TYPE("strings", PackedStrings)
    .const_method("count", &Probe::count, {})
    .method("fail", &Probe::fail, {})
    .const_method("hold_for", &Probe::hold_for, {"seconds"})
    .const_method("inside_now", &Probe::inside_now, {})
    .const_method("most", &Probe::most, {})
    .method("exclusive_peek", &Probe::exclusive_peek, {})
    .const_method("peer_shared", &Probe::peer_shared, {"other"})
    .method("peer_exclusive", &Probe::peer_exclusive, {"other"})
    .const_method("stream", &Probe::stream, {"id"})
    .const_method("stream_then_fail", &Probe::stream_then_fail, {})
    .static_method("start_job", &start_job, {"seconds"})
    .static_method("mix_rate", &audio_mix_rate, {});
#undef PROBE_TYPE

// create_with replaces the default construction with broken_default.
static const ClassDef broken = define_class<Broken>("ProbeBroken", "RefCounted", Stage::core).create_with(&broken_default);

// Registered at the scene stage under AudioStream with only virtuals; the glue test shows it ends
// up abstract, with no create function.
static const ClassDef probe_stream = define_class<ProbeStream>("ProbeStream", "AudioStream", Stage::scene)
    .virtual_method<&ProbeStream::instantiate_playback>("_instantiate_playback")
    .virtual_method<&ProbeStream::stream_name>("_get_stream_name")
    .virtual_method<&ProbeStream::length>("_get_length")
    .virtual_method<&ProbeStream::is_monophonic>("_is_monophonic");

// The playback class, also scene stage; each virtual forwards to the member of the same role.
static const ClassDef probe_playback = define_class<ProbePlayback>("ProbePlayback", "AudioStreamPlayback", Stage::scene)
    .virtual_method<&ProbePlayback::start>("_start")
    .virtual_method<&ProbePlayback::stop>("_stop")
    .virtual_method<&ProbePlayback::is_playing>("_is_playing")
    .virtual_method<&ProbePlayback::loop_count>("_get_loop_count")
    .virtual_method<&ProbePlayback::playback_position>("_get_playback_position")
    .virtual_method<&ProbePlayback::seek>("_seek")
    .virtual_method<&ProbePlayback::mix>("_mix");

}  // namespace tarsel::probe

// The exported C entry the engine looks up by name. Default visibility keeps it findable, and the
// bool from extension_entry becomes 1 or 0.
extern "C" __attribute__((visibility("default"))) unsigned char probe_init(const void* get_proc_address, void* library,
                                                                          void* initialization) {
    return tarsel::extension_entry(get_proc_address, library, initialization) ? 1 : 0;
}
