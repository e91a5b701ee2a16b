// The test instrument plug-in: see test_instrument.h for its classes, marks, state and log.
#include "test_instrument.h"
#include "test_view.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

#include "vst3/component.h"
#include "vst3/view.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

#if defined(_WIN32)
#define TI_EXPORT extern "C" __declspec(dllexport)
#else
#define TI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tarsel::test_instrument {
namespace {

using namespace vst3;

// Set by the module entry functions and never cleared by the exit functions. While it is false,
// countClasses reports zero classes and createInstance refuses every class id.
std::atomic<bool> g_entered{false};

// Only checks that the log variable exists. log_line also needs it to be non-empty, so an empty
// value makes process build its log calls while log_line writes nothing.
bool logging() { return std::getenv(kLogVariable) != nullptr; }

// Appends one line, "who body", to the file named by the log variable. The file is opened and
// closed on every call, so each line reaches the file before the call returns. The formatted body
// is cut to 511 characters by the 512-byte buffer.
__attribute__((format(printf, 2, 3))) void log_line(const char* who, const char* fmt, ...) {
    const char* path = std::getenv(kLogVariable);
    if (!path || !*path) return;
    char body[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %s\n", who, body);
        std::fclose(f);
    }
}

// Does nothing when the print variable is unset. An empty value still prints a bare newline.
void print_on_entry() {
    const char* text = std::getenv(kPrintVariable);
    if (!text) return;
    const std::string line = std::string(text) + "\n";
    // The same line goes out twice: once through stdio, flushed at once, and once straight to the
    // process's standard output handle.
    std::printf("%s", line.c_str());
    std::fflush(stdout);
#if defined(_WIN32)
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
#else
    (void)!::write(1, line.data(), line.size());
#endif
}

// Starts the command named by the spawn variable without waiting for it, then logs its process id,
// or -1 if it could not be started.
void spawn_on_entry() {
    const char* command = std::getenv(kSpawnVariable);
    if (!command || !*command) return;
    long pid = -1;
#if defined(_WIN32)
    // Passing -1 as the length makes the size include the terminating null. The wide buffer
    // therefore holds the whole command plus its terminator.
    const int size = MultiByteToWideChar(CP_UTF8, 0, command, -1, nullptr, 0);
    std::wstring line(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, command, -1, line.data(), size);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may modify its command-line argument, which is why it gets the writable wide
    // copy and not a literal. The TRUE argument lets the child inherit handles, and
    // CREATE_NO_WINDOW keeps a console child hidden.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
        pid = long(info.dwProcessId);
        // Both handles are closed at once, so the child is never waited on. Only its numeric id
        // survives for the log.
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
#else
    pid_t child = -1;
    // posix_spawnp takes non-const argv strings, so "sh", "-c" and the command are all placed in
    // writable storage. The command runs through the shell with this process's environment.
    char sh[] = "sh", dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) == 0) pid = long(child);
#endif
    log_line("module", "spawned %ld", pid);
}

// Copies exactly 16 bytes from kind_bytes, so that string must hold at least 16 bytes for every
// kind passed here.
Uid kind_uid(Kind kind) {
    Uid u{};
    const std::string b = kind_bytes(kind);
    std::memcpy(u.data(), b.data(), 16);
    return u;
}

// The variant a class id names, or -1.
int kind_of(const void* cid) {
    // Null class ids are rejected before any bytes are read.
    if (!cid) return -1;
    const std::string b = kind_bytes(kInstrument);
    // The first 15 bytes must match the instrument's id. Only the last byte then tells the
    // variants apart.
    if (std::memcmp(cid, b.data(), 15) != 0) return -1;
    const int k = static_cast<const unsigned char*>(cid)[15];
    // The last byte is taken as the kind only when it does not exceed kTwoOutputs. For example, a
    // final byte of 200 gives -1, and createInstance then returns kResultFalse.
    return k <= kTwoOutputs ? k : -1;
}

// Widens each byte to a 16-bit character and stops at the source's end or after 127 characters.
// The terminator therefore lands at index 127 at most, which fits a 128-character field such as
// String128.
void put_u16(char16* dst, const char* text) {
    std::size_t i = 0;
    for (; text[i] && i < 127; ++i) dst[i] = char16(text[i]);
    dst[i] = 0;
}

// Writes little-endian whatever the host's byte order. For example, -2 becomes FE FF FF FF and 5
// becomes 05 00 00 00.
void put_i32(std::uint8_t* p, std::int32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(std::uint32_t(v) >> (8 * i));
}
// Reverses put_i32. The bytes FA FF FF FF read back as -6.
std::int32_t get_i32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return std::int32_t(v);
}

// Reads up to `n` bytes; the count actually read.
int32 read_stream(IBStream* s, std::uint8_t* buf, int32 n) {
    // A null stream or a failed read both give 0. Callers compare the count with what they asked
    // for, so both cases count as a short read.
    int32 got = 0;
    if (!s || s->read(buf, n, &got) != kResultOk) return 0;
    return got;
}

// Reference counting shared by the plug-in's objects.
class Counted {
protected:
    // Every object starts with one reference, owned by whoever called new. That is why
    // createInstance releases its own reference after queryInterface.
    std::atomic<uint32> refs_{1};
    // The destructor is virtual so that the delete in drop runs the derived class's destructor.
    virtual ~Counted() = default;
    uint32 add() { return refs_.fetch_add(1) + 1; }
    uint32 drop() {
        const uint32 left = refs_.fetch_sub(1) - 1;
        // The object deletes itself when the count reaches zero. Neither it nor its members may be
        // touched after the last release.
        if (left == 0) delete this;
        return left;
    }
};

// Casts to the requested base before storing the pointer, because with several bases each
// interface sits at a different address within the object. The added reference belongs to the
// caller.
template <class I, class T>
tresult answer(T* self, void** obj) {
    *obj = static_cast<I*>(self);
    static_cast<I*>(self)->addRef();
    return kResultOk;
}

// The controller's parameters and pedal mapping, shared by the separate controller and the
// single object.
int32 parameter_count() { return 2; }
// Only indices 0 and 1 are valid; anything else gives kInvalidArgument and leaves info untouched.
tresult parameter_info(int32 index, ParameterInfo& info) {
    if (index < 0 || index > 1) return kInvalidArgument;
    std::memset(&info, 0, sizeof info);
    // Index 0 is the sustain parameter, with one step, so it is on or off. Index 1 is the program,
    // with zero steps, so it is continuous.
    info.id = index == 0 ? kPedalParam : kProgramParam;
    put_u16(info.title, index == 0 ? "Sustain" : "Program");
    put_u16(info.shortTitle, index == 0 ? "Sus" : "Prg");
    info.stepCount = index == 0 ? 1 : 0;
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
}
tresult pedal_assignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) {
    // Only the sustain controller on bus 0, channel 0 maps to a parameter; every other controller
    // gives kResultFalse.
    if (bus != 0 || channel != 0 || cc != kCtrlSustainOnOff) return kResultFalse;
    id = kPedalParam;
    return kResultOk;
}

// Component state: "TTIS", program, ~program.
void write_component_state(IBStream* s, std::int32_t program) {
    // The layout is 12 bytes: the tag, the program, and its bitwise complement as a check. For
    // example, program 5 is written as the tag, then 05 00 00 00, then FA FF FF FF.
    std::uint8_t buf[12] = {'T', 'T', 'I', 'S'};
    put_i32(buf + 4, program);
    put_i32(buf + 8, ~program);
    int32 written = 0;
    // The number of bytes written is not checked, and a null stream is not caught here; both
    // callers of this function screen for null first.
    s->write(buf, 12, &written);
}
bool read_component_state(IBStream* s, std::int32_t& program) {
    std::uint8_t buf[12];
    // A stream shorter than 12 bytes or carrying another tag fails before the program is decoded.
    if (read_stream(s, buf, 12) != 12 || std::memcmp(buf, "TTIS", 4) != 0) return false;
    const std::int32_t p = get_i32(buf + 4);
    // The third word must be the complement of the second. A stream holding 5 and then 0 is
    // rejected, and program keeps its value from before the call.
    if (get_i32(buf + 8) != ~p) return false;
    program = p;
    return true;
}

// The separate edit controller. It keeps the host's handler, the connected peer and the last
// program read from state. The program is only stored and logged; parameter reads are not derived
// from it.
class Controller final : public Counted, public IEditController, public IMidiMapping, public IConnectionPoint {
public:
    tresult TARSEL_VST_CALL queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (uid_equals(iid, FUnknown::iid) || uid_equals(iid, IPluginBase::iid) || uid_equals(iid, IEditController::iid))
            return answer<IEditController>(this, obj);
        if (uid_equals(iid, IMidiMapping::iid)) return answer<IMidiMapping>(this, obj);
        if (uid_equals(iid, IConnectionPoint::iid)) return answer<IConnectionPoint>(this, obj);
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 TARSEL_VST_CALL addRef() override { return add(); }
    uint32 TARSEL_VST_CALL release() override { return drop(); }

    tresult TARSEL_VST_CALL initialize(FUnknown* context) override {
        log_line("controller", "initialize %s", context ? "host" : "null");
        // Logs the raw pointer so that separate log lines can be matched to the same host context.
        log_line("controller", "context %p", static_cast<void*>(context));
        return kResultOk;
    }
    tresult TARSEL_VST_CALL terminate() override {
        log_line("controller", "terminate");
        // Drops the handler reference here rather than waiting for destruction, so it is not kept
        // after terminate.
        set_handler(nullptr);
        return kResultOk;
    }
    // The program changes only when the stream passes read_component_state. The log line shows the
    // program in effect either way.
    tresult TARSEL_VST_CALL setComponentState(IBStream* state) override {
        std::int32_t p = 0;
        const bool ok = read_component_state(state, p);
        if (ok) program_ = p;
        log_line("controller", "setComponentState %s program=%d", ok ? "ok" : "bad", program_);
        return ok ? kResultOk : kResultFalse;
    }
    tresult TARSEL_VST_CALL setState(IBStream* state) override {
        std::uint8_t buf[8];
        const int32 got = read_stream(state, buf, 8);
        // The controller's own state is 8 bytes: the tag "TTIC" followed by the little-endian
        // program. Unlike the component state, it has no complement check.
        const bool ok = got == 8 && std::memcmp(buf, "TTIC", 4) == 0;
        if (ok) program_ = get_i32(buf + 4);
        log_line("controller", "setState %s bytes=%d program=%d", ok ? "ok" : "bad", got, program_);
        return ok ? kResultOk : kResultFalse;
    }
    tresult TARSEL_VST_CALL getState(IBStream* state) override {
        if (!state) return kInvalidArgument;
        std::uint8_t buf[8] = {'T', 'T', 'I', 'C'};
        put_i32(buf + 4, program_);
        int32 written = 0;
        // The result of the write is ignored, so a short write still reports kResultOk.
        state->write(buf, 8, &written);
        log_line("controller", "getState");
        return kResultOk;
    }
    int32 TARSEL_VST_CALL getParameterCount() override { return parameter_count(); }
    tresult TARSEL_VST_CALL getParameterInfo(int32 index, ParameterInfo& info) override {
        return parameter_info(index, info);
    }
    // Every value is shown as an empty string, and text is never parsed back into a value.
    tresult TARSEL_VST_CALL getParamStringByValue(ParamID, ParamValue, String128 string) override {
        put_u16(string, "");
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getParamValueByString(ParamID, TChar*, ParamValue&) override { return kResultFalse; }
    // Plain and normalized values are treated as identical. getParamNormalized always answers 0,
    // and setParamNormalized stores nothing.
    ParamValue TARSEL_VST_CALL normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL getParamNormalized(ParamID) override { return 0; }
    tresult TARSEL_VST_CALL setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
    tresult TARSEL_VST_CALL setComponentHandler(IComponentHandler* handler) override {
        log_line("controller", "setComponentHandler %s", handler ? "set" : "null");
        set_handler(handler);
        return kResultOk;
    }
    IPlugView* TARSEL_VST_CALL createView(FIDString name) override { return make_test_view(name); }

    tresult TARSEL_VST_CALL getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) override {
        return pedal_assignment(bus, channel, cc, id);
    }

    // Adds a reference to the new peer before releasing the old one. Reconnecting to the same peer
    // therefore never drops its count to zero in between.
    tresult TARSEL_VST_CALL connect(IConnectionPoint* other) override {
        log_line("controller", "connect");
        if (!other) return kInvalidArgument;
        other->addRef();
        if (peer_) peer_->release();
        peer_ = other;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL disconnect(IConnectionPoint* other) override {
        log_line("controller", "disconnect");
        // Only the currently connected peer can be disconnected; any other pointer, or null, gives
        // kResultFalse.
        if (!other || other != peer_) return kResultFalse;
        peer_->release();
        peer_ = nullptr;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL notify(IMessage* message) override {
        if (!message) return kInvalidArgument;
        int64 program = -1;
        // program stays -1 when the message has no attribute list or no "program" integer, and the
        // log then shows -1.
        if (IAttributeList* attrs = message->getAttributes()) attrs->getInt("program", program);
        log_line("controller", "notify %s program=%lld", message->getMessageID(), static_cast<long long>(program));
        return kResultOk;
    }

private:
    // Private, so the object can only be destroyed through release reaching zero. It gives up both
    // the handler and the peer references.
    ~Controller() override {
        set_handler(nullptr);
        if (peer_) peer_->release();
    }
    // Takes the new reference before releasing the old, so passing the current handler again is
    // harmless. Passing null just drops the current handler.
    void set_handler(IComponentHandler* h) {
        if (h) h->addRef();
        if (handler_) handler_->release();
        handler_ = h;
    }
    IComponentHandler* handler_ = nullptr;
    IConnectionPoint* peer_ = nullptr;
    std::int32_t program_ = 0;
};

// Holds one output arrangement. Nothing else in this file uses it.
struct OutBus {
    SpeakerArrangement arrangement;
};

// The audio component. Its Kind, fixed at construction, picks its buses, the interfaces it answers
// and which calls fail on purpose. The single kinds also answer the edit-controller and
// MIDI-mapping calls on the same object. It holds references to the host application, the handler
// and the peer, all released in terminate or in the destructor.
class Plugin final : public Counted,
                     public IComponent,
                     public IAudioProcessor,
                     public IConnectionPoint,
                     public IEditController,
                     public IMidiMapping {
public:
    explicit Plugin(Kind kind) : kind_(kind) {
        // kSingle, kRestarts and kFlakySetup combine component and controller in one object. tag_
        // names the role in every log line.
        single_ = kind == kSingle || kind == kRestarts || kind == kFlakySetup;
        tag_ = single_ ? "single" : "component";
        // Bus 0 is mono only for kMono and stereo otherwise. Bus 1 is always stereo but exists
        // only when there are two outputs.
        outs_[0] = kind == kMono ? speaker::kMono : speaker::kStereo;
        outs_[1] = speaker::kStereo;
        // kNoOutput has no audio output, kTwoOutputs has two, and every other kind has one. Only
        // kEffect has an audio input, and only non-effects have the single event input.
        out_count_ = kind == kNoOutput ? 0 : kind == kTwoOutputs ? 2 : 1;
        in_count_ = kind == kEffect ? 1 : 0;
        event_inputs_ = kind == kEffect ? 0 : 1;
    }

    tresult TARSEL_VST_CALL queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (uid_equals(iid, FUnknown::iid) || uid_equals(iid, IPluginBase::iid) || uid_equals(iid, IComponent::iid))
            return answer<IComponent>(this, obj);
        // kNoProcessor refuses IAudioProcessor, so a host cannot process audio with that kind.
        if (uid_equals(iid, IAudioProcessor::iid) && kind_ != kNoProcessor) return answer<IAudioProcessor>(this, obj);
        if (uid_equals(iid, IConnectionPoint::iid)) return answer<IConnectionPoint>(this, obj);
        // The controller interfaces are answered only when the object was built as a single
        // object; otherwise they give kNoInterface.
        if (single_ && uid_equals(iid, IEditController::iid)) return answer<IEditController>(this, obj);
        if (single_ && uid_equals(iid, IMidiMapping::iid)) return answer<IMidiMapping>(this, obj);
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 TARSEL_VST_CALL addRef() override { return add(); }
    uint32 TARSEL_VST_CALL release() override { return drop(); }

    // IPluginBase
    tresult TARSEL_VST_CALL initialize(FUnknown* context) override {
        // Logged before the kFailInit check, so even a failed initialize leaves its two lines in
        // the log.
        log_line(tag_, "initialize %s", context ? "host" : "null");
        log_line(tag_, "context %p", static_cast<void*>(context));
        if (kind_ == kFailInit) return kResultFalse;
        if (context) {
            void* app = nullptr;
            // The queried pointer comes with its own reference, which host_ now owns. A host
            // pointer from an earlier initialize is released first.
            if (context->queryInterface(uid_arg(IHostApplication::iid), &app) == kResultOk && app) {
                if (host_) host_->release();
                host_ = static_cast<IHostApplication*>(app);
            }
        }
        return kResultOk;
    }
    tresult TARSEL_VST_CALL terminate() override {
        log_line(tag_, "terminate");
        // Clearing host_ here also stops connect from sending its greeting until initialize runs
        // again.
        if (host_) host_->release();
        host_ = nullptr;
        set_handler(nullptr);
        return kResultOk;
    }

    // IComponent
    tresult TARSEL_VST_CALL getControllerClassId(TUID cid) override {
        // A separate controller is named only by non-single, non-effect kinds, and its id is the
        // 16-byte id of kController. A null buffer gives kResultFalse.
        if (single_ || kind_ == kEffect || !cid) return kResultFalse;
        std::memcpy(cid, kind_uid(kController).data(), 16);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL setIoMode(int32) override { return kResultOk; }
    int32 TARSEL_VST_CALL getBusCount(int32 type, int32 dir) override {
        // Audio buses answer with the output or input count, depending on the direction. Event
        // buses exist only as inputs. Any other media type has none.
        if (type == kAudio) return dir == kOutput ? out_count_ : in_count_;
        if (type == kEvent) return dir == kInput ? event_inputs_ : 0;
        return 0;
    }
    tresult TARSEL_VST_CALL getBusInfo(int32 type, int32 dir, int32 index, BusInfo& bus) override {
        // The index is checked against getBusCount, so asking for an output bus of kNoOutput or an
        // input of an instrument gives kInvalidArgument.
        if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
        std::memset(&bus, 0, sizeof bus);
        bus.mediaType = type;
        bus.direction = dir;
        // Index 0 is the main bus and any later index is auxiliary. Every bus starts active.
        bus.busType = index == 0 ? kMain : kAux;
        bus.flags = BusInfo::kDefaultActive;
        if (type == kEvent) {
            bus.channelCount = 16;
            put_u16(bus.name, "Events");
        } else if (dir == kOutput) {
            // The channel count is the number of set speaker bits in the stored arrangement; an
            // arrangement with two speakers gives 2.
            bus.channelCount = std::popcount(outs_[index]);
            put_u16(bus.name, index == 0 ? "Out" : "Aux");
        } else {
            bus.channelCount = 2;
            put_u16(bus.name, "In");
        }
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult TARSEL_VST_CALL activateBus(int32 type, int32 dir, int32 index, TBool state) override {
        log_line(tag_, "activateBus type=%d dir=%d index=%d state=%d", type, dir, index, state);
        // Only the index is checked; the state is logged but nothing is changed.
        return index >= 0 && index < getBusCount(type, dir) ? kResultOk : kInvalidArgument;
    }
    tresult TARSEL_VST_CALL setActive(TBool state) override {
        log_line(tag_, "setActive %d", state);
        // Records whether the component is active; nothing else in this file reads the flag.
        active_ = state != 0;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL setState(IBStream* state) override {
        std::int32_t p = 0;
        const bool ok = read_component_state(state, p);
        if (ok) program_ = p;
        log_line(tag_, "setState %s program=%d", ok ? "ok" : "bad", program_);
        return ok ? kResultOk : kResultFalse;
    }
    tresult TARSEL_VST_CALL getState(IBStream* state) override {
        if (!state) return kInvalidArgument;
        write_component_state(state, program_);
        log_line(tag_, "getState");
        return kResultOk;
    }

    // IAudioProcessor
    tresult TARSEL_VST_CALL setBusArrangements(SpeakerArrangement* ins, int32 n_in, SpeakerArrangement* outs,
                                               int32 n_out) override {
        // outs[0] is read only when there is at least one output and the pointer is non-null, and
        // 0 is logged otherwise.
        log_line(tag_, "setBusArrangements in=%d out=%d out0=%llu", n_in, n_out,
                 static_cast<unsigned long long>(n_out > 0 && outs ? outs[0] : 0));
        (void)ins;
        // The host must offer exactly the component's own bus counts; any other count is refused
        // before outs is read.
        if (n_out != out_count_ || n_in != in_count_) return kResultFalse;
        // kMono accepts only a mono arrangement on bus 0 and does not store it; outs_[0] is
        // already mono from the constructor.
        if (kind_ == kMono) return outs[0] == speaker::kMono ? kResultOk : kResultFalse;
        // Every proposed output must carry from 1 to 8 speakers. All of them are checked before
        // any is stored, so a refusal leaves outs_ unchanged.
        for (int32 i = 0; i < n_out; ++i)
            if (std::popcount(outs[i]) < 1 || std::popcount(outs[i]) > 8) return kResultFalse;
        for (int32 i = 0; i < n_out; ++i) outs_[i] = outs[i];
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getBusArrangement(int32 dir, int32 index, SpeakerArrangement& arr) override {
        if (dir == kOutput && index >= 0 && index < out_count_) {
            arr = outs_[index];
            return kResultOk;
        }
        if (dir == kInput && index >= 0 && index < in_count_) {
            // The effect's input always reports stereo, because input arrangements are never
            // stored.
            arr = speaker::kStereo;
            return kResultOk;
        }
        return kInvalidArgument;
    }
    tresult TARSEL_VST_CALL canProcessSampleSize(int32 size) override {
        // Only 32-bit samples are accepted; process writes only the 32-bit channel buffers.
        return size == kSample32 ? kResultOk : kResultFalse;
    }
    uint32 TARSEL_VST_CALL getLatencySamples() override { return 0; }
    tresult TARSEL_VST_CALL setupProcessing(ProcessSetup& setup) override {
        // Counts every call, including failed ones, so kFlakySetup fails exactly on the second
        // call and succeeds on the first and on the third and later ones.
        ++setups_;
        log_line(tag_, "setupProcessing mode=%d size=%d max=%d rate=%g", setup.processMode,
                 setup.symbolicSampleSize, setup.maxSamplesPerBlock, setup.sampleRate);
        if (kind_ == kFailSetup || (kind_ == kFlakySetup && setups_ == 2)) return kResultFalse;
        // The block limit is kept only on success. 0 means no setup has succeeded yet, and process
        // then applies no limit.
        max_block_ = setup.maxSamplesPerBlock;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL setProcessing(TBool state) override {
        log_line(tag_, "setProcessing %d", state);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL process(ProcessData& data) override;
    uint32 TARSEL_VST_CALL getTailSamples() override { return 0; }

    // IConnectionPoint
    tresult TARSEL_VST_CALL connect(IConnectionPoint* other) override {
        // The peer is replaced in the same order as in the controller, taking a reference to the
        // new peer before releasing the old one.
        log_line(tag_, "connect");
        if (!other) return kInvalidArgument;
        other->addRef();
        if (peer_) peer_->release();
        peer_ = other;
        // Greets the controller through a message made by the host.
        void* obj = nullptr;
        // The greeting is sent only after initialize has found a host application able to create
        // the message. Without one, connect still succeeds silently.
        if (host_ && host_->createInstance(const_cast<char*>(uid_arg(IMessage::iid)),
                                           const_cast<char*>(uid_arg(IMessage::iid)), &obj) == kResultOk &&
            obj) {
            auto* message = static_cast<IMessage*>(obj);
            message->setMessageID("hello");
            if (IAttributeList* attrs = message->getAttributes()) attrs->setInt("program", program_);
            other->notify(message);
            // Releases the reference that createInstance handed over, once the peer's notify has
            // returned.
            message->release();
        }
        return kResultOk;
    }
    tresult TARSEL_VST_CALL disconnect(IConnectionPoint* other) override {
        log_line(tag_, "disconnect");
        if (!other || other != peer_) return kResultFalse;
        peer_->release();
        peer_ = nullptr;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL notify(IMessage* message) override {
        // The message id is read only for a non-null message, and "null" is logged otherwise.
        log_line(tag_, "notify %s", message ? message->getMessageID() : "null");
        return kResultOk;
    }

    // IEditController (answered by the single object only)
    tresult TARSEL_VST_CALL setComponentState(IBStream* state) override {
        // The stream is checked and the result logged and returned, but program_ is not changed
        // here.
        std::int32_t p = 0;
        const bool ok = read_component_state(state, p);
        log_line(tag_, "setComponentState %s", ok ? "ok" : "bad");
        return ok ? kResultOk : kResultFalse;
    }
    int32 TARSEL_VST_CALL getParameterCount() override { return parameter_count(); }
    tresult TARSEL_VST_CALL getParameterInfo(int32 index, ParameterInfo& info) override {
        return parameter_info(index, info);
    }
    tresult TARSEL_VST_CALL getParamStringByValue(ParamID, ParamValue, String128 string) override {
        put_u16(string, "");
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getParamValueByString(ParamID, TChar*, ParamValue&) override { return kResultFalse; }
    ParamValue TARSEL_VST_CALL normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL getParamNormalized(ParamID) override { return 0; }
    tresult TARSEL_VST_CALL setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
    tresult TARSEL_VST_CALL setComponentHandler(IComponentHandler* handler) override {
        log_line(tag_, "setComponentHandler %s", handler ? "set" : "null");
        set_handler(handler);
        return kResultOk;
    }
    // The view is whatever make_test_view returns for the name, on both the single object and the
    // separate controller.
    IPlugView* TARSEL_VST_CALL createView(FIDString name) override { return make_test_view(name); }

    tresult TARSEL_VST_CALL getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) override {
        return pedal_assignment(bus, channel, cc, id);
    }

private:
    // Private like the controller's destructor, so only the last release destroys the object. It
    // drops the handler, peer and host references.
    ~Plugin() override {
        set_handler(nullptr);
        if (peer_) peer_->release();
        if (host_) host_->release();
    }
    void set_handler(IComponentHandler* h) {
        if (h) h->addRef();
        if (handler_) handler_->release();
        handler_ = h;
    }

    Kind kind_;
    bool single_;
    const char* tag_;
    // The current output arrangements, indexed by bus. Only the first out_count_ entries are
    // meaningful.
    SpeakerArrangement outs_[2];
    // These counts are set once in the constructor, and setBusArrangements and getBusInfo check
    // against them.
    int32 out_count_, in_count_, event_inputs_;
    IHostApplication* host_ = nullptr;
    IComponentHandler* handler_ = nullptr;
    IConnectionPoint* peer_ = nullptr;
    std::int32_t program_ = 0;
    int setups_ = 0;
    // The maximum block size from the last successful setupProcessing; process rejects longer
    // blocks once it is non-zero.
    int32 max_block_ = 0;
    bool active_ = false;
};

tresult Plugin::process(ProcessData& data) {
    // Sleeps for the number of milliseconds in the variable before any work. A value atol cannot
    // read gives 0 and no delay.
    if (const char* slow = std::getenv(kSlowProcessVariable)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(slow)));
    }
    const int32 n = data.numSamples;
    // -1 stands for a missing event list or parameter-change list. The loops below then run zero
    // times and the log shows -1.
    const int32 n_events = data.inputEvents ? data.inputEvents->getEventCount() : -1;
    const int32 n_params = data.inputParameterChanges ? data.inputParameterChanges->getParameterCount() : -1;
    if (logging()) {
        const ProcessContext* c = data.processContext;
        log_line(tag_, "process n=%d mode=%d size=%d ins=%d outs=%d events=%d params=%d state=%u pos=%lld music=%g tempo=%g",
                 n, data.processMode, data.symbolicSampleSize, data.numInputs, data.numOutputs, n_events, n_params,
                 c ? c->state : 0u, c ? static_cast<long long>(c->projectTimeSamples) : -1LL,
                 c ? c->projectTimeMusic : -1.0, c ? c->tempo : -1.0);
        // The first pass over events and parameters only logs them, and runs only when the log
        // variable is set.
        for (int32 i = 0; i < n_events; ++i) {
            Event e;
            if (data.inputEvents->getEvent(i, e) != kResultOk) continue;
            if (e.type == Event::kNoteOnEvent)
                log_line(tag_, "event on offset=%d pitch=%d velocity=%g id=%d", e.sampleOffset, e.noteOn.pitch,
                         double(e.noteOn.velocity), e.noteOn.noteId);
            else if (e.type == Event::kNoteOffEvent)
                log_line(tag_, "event off offset=%d pitch=%d id=%d", e.sampleOffset, e.noteOff.pitch, e.noteOff.noteId);
        }
        for (int32 q = 0; q < n_params; ++q) {
            IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
            if (!queue) continue;
            for (int32 p = 0; p < queue->getPointCount(); ++p) {
                int32 offset = 0;
                ParamValue value = 0;
                queue->getPoint(p, offset, value);
                log_line(tag_, "param id=%u offset=%d value=%g", queue->getParameterId(), offset, value);
            }
        }
    }
    // kRestarts asks the handler to reload on every call, before the output checks, so the request
    // is made even for empty blocks.
    if (kind_ == kRestarts && handler_) handler_->restartComponent(kReloadComponent);
    // Empty blocks and blocks with no output buffers succeed without writing anything.
    if (n <= 0 || data.numOutputs < 1 || !data.outputs) return kResultOk;
    // For example, with a limit of 512, a 1024-sample block is refused before any output is
    // written.
    if (n > max_block_ && max_block_ > 0) return kInvalidArgument;

    for (int32 b = 0; b < data.numOutputs; ++b) {
        const AudioBusBuffers& bus = data.outputs[b];
        for (int32 ch = 0; ch < bus.numChannels; ++ch) {
            float* out = bus.channelBuffers32[ch];
            // Bus 0 is cleared to silence, and every auxiliary channel is filled with 0.25, so the
            // buses can be told apart in the output.
            const float fill = b == 0 ? 0.0f : 0.25f;
            for (int32 i = 0; i < n; ++i) out[i] = fill;
        }
    }
    AudioBusBuffers& main = data.outputs[0];
    // The left channel carries note marks and the right channel carries velocities and pedal
    // values. Both are null on a bus too narrow for them.
    float* left = main.numChannels >= 1 ? main.channelBuffers32[0] : nullptr;
    float* right = main.numChannels >= 2 ? main.channelBuffers32[1] : nullptr;
    // Clamps an offset into the block. For example, with n = 64 an offset of 70 writes at sample
    // 63 and an offset of -3 writes at sample 0.
    auto at = [n](int32 offset) { return offset < 0 ? 0 : offset >= n ? n - 1 : offset; };
    for (int32 i = 0; i < n_events; ++i) {
        Event e;
        if (data.inputEvents->getEvent(i, e) != kResultOk) continue;
        const int32 s = at(e.sampleOffset);
        if (e.type == Event::kNoteOnEvent) {
            // A note-on adds its pitch's mark at its clamped offset, and a note-off subtracts the
            // same mark. An on and off for the same pitch at the same sample therefore cancel on
            // the left channel.
            if (left) left[s] += note_mark(e.noteOn.pitch);
            if (right) right[s] += e.noteOn.velocity;
        } else if (e.type == Event::kNoteOffEvent) {
            if (left) left[s] -= note_mark(e.noteOff.pitch);
        }
    }
    for (int32 q = 0; q < n_params; ++q) {
        IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
        if (!queue) continue;
        const ParamID id = queue->getParameterId();
        for (int32 p = 0; p < queue->getPointCount(); ++p) {
            int32 offset = 0;
            ParamValue value = 0;
            if (queue->getPoint(p, offset, value) != kResultOk) continue;
            // The pedal adds 2 plus its value, so it can be told apart from velocities. A value of
            // 1.0 adds 3.0 at its offset.
            if (id == kPedalParam && right) right[at(offset)] += float(2.0 + value);
            // The program is stored in thousandths: a value of 0.042 becomes lround(42.0), which
            // is 42.
            if (id == kProgramParam) program_ = std::int32_t(std::lround(value * 1000.0));
        }
    }
    return kResultOk;
}

struct ClassEntry {
    Kind kind;
    const char* category;
    const char* name;
    const char* sub;
    const char* vendor;
};
// The order gives the class indices used by getClassInfo and getClassInfo2: 0 for the instrument,
// 1 for the effect and 2 for the controller.
constexpr ClassEntry kListed[] = {
    {kInstrument, kVstAudioEffectClass, "Tarsel Test Instrument", "Instrument|Synth", ""},
    {kEffect, kVstAudioEffectClass, "Tarsel Test Effect", "Fx", "Tarsel Effects"},
    {kController, kVstComponentControllerClass, "Tarsel Test Controller", "", ""},
};

// Lists the classes in kListed and creates controllers and components from a class id. Both
// listing and creation depend on the module entry having run.
class Factory final : public Counted, public IPluginFactory2 {
public:
    tresult TARSEL_VST_CALL queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (uid_equals(iid, FUnknown::iid) || uid_equals(iid, IPluginFactory::iid) ||
            uid_equals(iid, IPluginFactory2::iid))
            return answer<IPluginFactory2>(this, obj);
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 TARSEL_VST_CALL addRef() override { return add(); }
    uint32 TARSEL_VST_CALL release() override {
        // Reads the count before dropping it, so the last release is logged just before the
        // factory deletes itself.
        const uint32 left = refs_.load() - 1;
        if (left == 0) log_line("factory", "release last");
        return drop();
    }
    tresult TARSEL_VST_CALL getFactoryInfo(PFactoryInfo* info) override {
        if (!info) return kInvalidArgument;
        std::memset(info, 0, sizeof *info);
        std::strcpy(info->vendor, "Quenvale Test");
        std::strcpy(info->url, "about:blank");
        // The kUnicode flag is set here, and parameter and bus names elsewhere are written as
        // 16-bit text through put_u16.
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }
    // Without a module entry the plug-in has no data and lists nothing, as plug-ins of
    // common frameworks do.
    int32 TARSEL_VST_CALL countClasses() override { return g_entered ? int32(std::size(kListed)) : 0; }
    tresult TARSEL_VST_CALL getClassInfo(int32 index, PClassInfo* info) override {
        // countClasses is consulted for every request, so before the module entry even index 0
        // gives kInvalidArgument.
        if (!info || index < 0 || index >= countClasses()) return kInvalidArgument;
        const ClassEntry& c = kListed[index];
        std::memset(info, 0, sizeof *info);
        // The class id is built from the entry's kind, so kind_of maps it back to the same kind in
        // createInstance.
        std::memcpy(info->cid, kind_uid(c.kind).data(), 16);
        info->cardinality = PClassInfo::kManyInstances;
        std::strcpy(info->category, c.category);
        std::strcpy(info->name, c.name);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getClassInfo2(int32 index, PClassInfo2* info) override {
        if (!info || index < 0 || index >= countClasses()) return kInvalidArgument;
        const ClassEntry& c = kListed[index];
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->cid, kind_uid(c.kind).data(), 16);
        info->cardinality = PClassInfo::kManyInstances;
        std::strcpy(info->category, c.category);
        std::strcpy(info->name, c.name);
        std::strcpy(info->subCategories, c.sub);
        std::strcpy(info->vendor, c.vendor);
        std::strcpy(info->version, "1.0.0");
        // Each strcpy fills a fixed field of the info struct, which was zeroed first, from a
        // constant string.
        std::strcpy(info->sdkVersion, "VST 3.7");
        return kResultOk;
    }
    tresult TARSEL_VST_CALL createInstance(FIDString cid, FIDString iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        *obj = nullptr;
        const int kind = kind_of(cid);
        log_line("factory", "createInstance %d", kind);
        // A readable class id is still refused before the module entry.
        if (kind < 0 || !g_entered) return kResultFalse;
        // Controller ids build a Controller, and every other kind builds a Plugin of that variant;
        // both start with one reference.
        FUnknown* made = kind == kController ? static_cast<FUnknown*>(static_cast<IEditController*>(new Controller))
                                             : static_cast<FUnknown*>(static_cast<IComponent*>(new Plugin(Kind(kind))));
        const tresult r = made->queryInterface(iid, obj);
        // Drops the creator's reference. On success the caller holds the only one; if the
        // interface was refused, the object is deleted here.
        made->release();
        // Any failure of queryInterface is reported as kNoInterface, whichever code it returned.
        return r == kResultOk ? kResultOk : kNoInterface;
    }

private:
    ~Factory() override = default;
};

}  // namespace
}  // namespace tarsel::test_instrument

using namespace tarsel::test_instrument;

// The module's entry and exit: ModuleEntry and ModuleExit on Linux, InitDll and ExitDll
// on Windows; both log "module entry" and "module exit". Classes are made only after the
// entry.
#if defined(_WIN32)
TI_EXPORT bool InitDll() {
    // The log line, the printed text and the spawned command all come before g_entered is set, so
    // classes can be listed only after they have run.
    log_line("module", "entry");
    print_on_entry();
    spawn_on_entry();
    g_entered = true;
    return true;
}

TI_EXPORT bool ExitDll() {
    log_line("module", "exit");
    return true;
}
#else
// Same order as InitDll: log, print, spawn, then mark the module as entered. The argument is
// ignored.
TI_EXPORT bool ModuleEntry(void*) {
    log_line("module", "entry");
    print_on_entry();
    spawn_on_entry();
    g_entered = true;
    return true;
}

// Only logs. g_entered stays set, so the factory keeps listing and creating classes after exit.
TI_EXPORT bool ModuleExit() {
    log_line("module", "exit");
    return true;
}
#endif

// Each call makes a new factory whose single reference belongs to the caller; it deletes itself on
// its last release.
TI_EXPORT tarsel::vst3::IPluginFactory* GetPluginFactory() {
    return new Factory;
}
