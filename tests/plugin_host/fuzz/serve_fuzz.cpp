// The serve session's readers over arbitrary request bytes: the framing, the "B" block
// request, the "O" open request (JSON with its Base64 state) and the saved-state blob of
// "T", restored into a stand-in instrument that reads its streams as plug-ins do.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_objects.h"
#include "instrument.h"
#include "serve_protocol.h"

namespace {

using namespace tarsel::vst3;
using tarsel::host::HostObject;

// A false condition aborts the process, which the fuzzing engine reports as a crash together with
// the input that caused it.
void require(bool holds) {
    if (!holds) std::abort();
}

// Reads a whole stream in small steps, seeking and telling on the way.
void read_all(IBStream* s) {
    require(s != nullptr);
    // Seven-byte reads make the stream answer many small requests, with a short last read unless
    // the length is a multiple of seven.
    std::uint8_t buf[7];
    int32 got = 0;
    int64 at = -1;
    // The loop stops only when a read reports zero bytes, and after every read the stream must
    // still report a non-negative position.
    do {
        require(s->read(buf, sizeof buf, &got) == kResultOk);
        require(s->tell(&at) == kResultOk && at >= 0);
    } while (got > 0);
    // Rewinding must land exactly at 0. A read with a null buffer and a count of 1 << 20 must then
    // still be answered with kResultOk.
    require(s->seek(0, kIBSeekSet, &at) == kResultOk && at == 0);
    require(s->read(nullptr, 1 << 20, &got) == kResultOk);
}

// The component's only real work is setState, which reads the whole state stream; every other
// method answers a fixed code.
class Component final : public HostObject<Component, IComponent> {
public:
    tresult TARSEL_VST_CALL initialize(FUnknown*) override { return kResultOk; }
    tresult TARSEL_VST_CALL terminate() override { return kResultOk; }
    tresult TARSEL_VST_CALL getControllerClassId(TUID) override { return kResultFalse; }
    tresult TARSEL_VST_CALL setIoMode(int32) override { return kResultOk; }
    int32 TARSEL_VST_CALL getBusCount(int32, int32) override { return 0; }
    tresult TARSEL_VST_CALL getBusInfo(int32, int32, int32, BusInfo&) override { return kResultFalse; }
    tresult TARSEL_VST_CALL getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kResultFalse; }
    tresult TARSEL_VST_CALL activateBus(int32, int32, int32, TBool) override { return kResultOk; }
    tresult TARSEL_VST_CALL setActive(TBool) override { return kResultOk; }
    tresult TARSEL_VST_CALL setState(IBStream* state) override {
        read_all(state);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getState(IBStream*) override { return kResultOk; }
};

// Both setComponentState and setState read the whole stream, so a state is read once by each
// object that restore_state hands it to. createView offers no view.
class Controller final : public HostObject<Controller, IEditController> {
public:
    tresult TARSEL_VST_CALL initialize(FUnknown*) override { return kResultOk; }
    tresult TARSEL_VST_CALL terminate() override { return kResultOk; }
    tresult TARSEL_VST_CALL setComponentState(IBStream* state) override {
        read_all(state);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL setState(IBStream* state) override {
        read_all(state);
        return kResultOk;
    }
    tresult TARSEL_VST_CALL getState(IBStream*) override { return kResultOk; }
    int32 TARSEL_VST_CALL getParameterCount() override { return 0; }
    tresult TARSEL_VST_CALL getParameterInfo(int32, ParameterInfo&) override { return kResultFalse; }
    tresult TARSEL_VST_CALL getParamStringByValue(ParamID, ParamValue, String128) override { return kResultFalse; }
    tresult TARSEL_VST_CALL getParamValueByString(ParamID, TChar*, ParamValue&) override { return kResultFalse; }
    ParamValue TARSEL_VST_CALL normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL plainParamToNormalized(ParamID, ParamValue v) override { return v; }
    ParamValue TARSEL_VST_CALL getParamNormalized(ParamID) override { return 0; }
    tresult TARSEL_VST_CALL setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
    tresult TARSEL_VST_CALL setComponentHandler(IComponentHandler*) override { return kResultOk; }
    IPlugView* TARSEL_VST_CALL createView(FIDString) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel::host;
    std::size_t at = 0;
    // Serves reads from the fuzz input, refusing any that would run past its end. Because at never
    // exceeds size, size - at cannot wrap around.
    const ReadExact read_exact = [&](void* out, std::size_t n) {
        if (size - at < n) return false;
        std::memcpy(out, data + at, n);
        at += n;
        return true;
    };
    // The objects are created once and never freed, so every input reuses the same two instances.
    static Component* component = new Component;
    static Controller* controller = new Controller;
    char tag = 0;
    std::vector<std::uint8_t> payload;
    std::vector<TimedEvent> events;
    // Requests are taken one after another until read_request returns false, so a single input can
    // exercise several request kinds.
    while (read_request(read_exact, tag, payload)) {
        require(tag != 'B' || payload.size() <= kMaxBlockPayload);
        if (tag == 'B') {
            // The frame count read here must equal what block_request_frames derives from the same
            // payload, and must not exceed kMaxBlockFrames.
            const std::uint32_t frames = read_block_request(payload, events);
            require(frames <= kMaxBlockFrames && frames == block_request_frames(payload));
            // Each event must be backed by 16 payload bytes beyond the first 8. For example, a
            // 40-byte payload allows at most 2 events (2 * 16 + 8 = 40), and a payload of 8 bytes
            // or fewer allows none.
            require(events.size() <= kMaxBlockEvents && events.size() * 16 + 8 <= std::max<std::size_t>(payload.size(), 8));
        } else if (tag == 'O') {
            // An open request that does not parse is skipped. One that parses must have a block
            // size in 32..kMaxBlockFrames, and a state that is either absent or non-empty.
            if (const auto open = read_open_request(payload)) {
                require(open->block >= 32 && open->block <= kMaxBlockFrames);
                require(!open->state || !open->state->empty());
                if (open->state) restore_state(component, controller, *open->state);
            }
        } else {
            // Any tag other than B and O has its payload taken as a saved-state blob and restored
            // directly.
            restore_state(component, controller, payload);
        }
    }
    return 0;
}
