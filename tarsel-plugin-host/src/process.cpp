// Block processing and saved state of an opened Instrument.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "instrument.h"

namespace tarsel::host {

using namespace vst3;

namespace {

// Largest absolute sample; a NaN never raises it.
float peak(float current, const float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(samples[i]);
        // A comparison with NaN is false, so NaN samples leave `current` as it was. Because the
        // scan starts from the running value, the result keeps the largest peak across channels
        // and blocks.
        if (a > current) current = a;
    }
    return current;
}

void write_u64le(StateBlob& out, std::uint64_t v) {
    // Low byte first: 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint64_t read_u64le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Reads exactly eight bytes at p, so the caller must make sure that eight remain.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

void write_stats(Instrument& inst) {
    // Without a sink no line is written, yet the caller still resets the counters.
    if (inst.diagnostics)
        inst.diagnostics("blocks " + std::to_string(inst.stat_blocks) + ", notes " + std::to_string(inst.stat_events) +
                         ", failed " + std::to_string(inst.stat_failed) + ", loudest " +
                         fixed_decimals(double(inst.stat_loudest), 4) + ", other outputs " +
                         fixed_decimals(double(inst.stat_other), 4) + "\n");
}

}  // namespace

// Dereferences event_list, handler, param_changes, output_changes and, unless silenced, processor,
// so all of them must be set. `out` must hold 2 * min(block, frames) floats.
void process_block(Instrument& inst, float* out, std::uint64_t frames, std::span<const TimedEvent> events) {
    // Frames past the buffer size are not rendered: asking for 1000 frames with a block of 512
    // renders 512, and asking for 0 renders none.
    const std::uint64_t n = std::min(inst.block, frames);
    // For n = 0, last stays 0, so clamping an offset never underflows.
    const std::uint64_t last = n == 0 ? 0 : n - 1;
    auto& scratch = inst.scratch;

    // Events: notes at their offsets, pedal presses as parameter changes.
    EventList& list = *inst.event_list;
    // The list is reused on each call, so steady blocks can add events without allocating.
    list.clear();
    list.reserve(events.size());
    scratch.changes.clear();
    for (const TimedEvent& te : events) {
        if (te.kind == TimedEvent::kPedal) {
            // A pedal event is dropped when no parameter is mapped; down sends normalized 1.0 and
            // up sends 0.0.
            if (inst.pedal_param) scratch.changes.push_back({*inst.pedal_param, te.down ? 1.0 : 0.0});
            continue;
        }
        // Kinds outside the three enum values are skipped.
        if (te.kind != TimedEvent::kNoteOn && te.kind != TimedEvent::kNoteOff) continue;
        if (te.pitch < 0 || te.pitch > 127) continue;
        Event e;
        std::memset(&e, 0, sizeof e);
        e.busIndex = 0;
        // The frame is cast to unsigned first, so a negative frame becomes huge and is clamped as
        // well. With n = 512, frames -1 and 700 both land on offset 511.
        e.sampleOffset = int32(std::min(std::uint64_t(te.frame), last));
        if (te.kind == TimedEvent::kNoteOn) {
            e.type = Event::kNoteOnEvent;
            // Channel 0, no tuning and length 0; the note off below carries velocity 0.
            e.noteOn = {0, te.pitch, 0.0f, te.velocity, 0, te.note_id};
        } else {
            e.type = Event::kNoteOffEvent;
            e.noteOff = {0, te.pitch, 0.0f, te.note_id, 0.0f};
        }
        list.push(e);
    }

    // Parameter changes: the plug-in's own edits first, then the pedal, all at offset 0.
    inst.handler->take_edits(scratch.edits);
    ParameterChanges& changes = *inst.param_changes;
    changes.clear();
    auto add_change = [&](const ComponentHandler::Edit& c) {
        int32 ignored = 0;
        // Every point goes at offset 0, and the index returned by addPoint is not used.
        changes.queue_for(c.id)->addPoint(0, c.value, ignored);
    };
    for (const auto& c : scratch.edits) add_change(c);
    for (const auto& c : scratch.changes) add_change(c);

    // Buffers: zero the first n samples of every channel and describe each bus.
    std::size_t next_pointer = 0;
    // channel_pointers must already have room for every input and output channel, and in_buses and
    // out_buses one entry per bus. next_pointer carries on from the inputs into the outputs, so
    // each bus gets its own contiguous slice.
    auto describe = [&](std::vector<std::vector<std::vector<float>>>& buses, std::vector<AudioBusBuffers>& out_buses) {
        for (std::size_t b = 0; b < buses.size(); ++b) {
            float** first = scratch.channel_pointers.data() + next_pointer;
            for (auto& channel : buses[b]) {
                // Each channel vector must hold at least n samples. Zeroing the outputs means a
                // plug-in that writes nothing leaves silence, and zeroing the inputs feeds it
                // silence.
                std::fill_n(channel.data(), std::size_t(n), 0.0f);
                scratch.channel_pointers[next_pointer++] = channel.data();
            }
            out_buses[b].numChannels = int32(buses[b].size());
            out_buses[b].silenceFlags = 0;
            out_buses[b].channelBuffers32 = first;
        }
    };
    describe(inst.input_buffers, scratch.in_buses);
    describe(inst.output_buffers, scratch.out_buses);

    ProcessContext context;
    std::memset(&context, 0, sizeof context);
    // The transport is fixed: always playing, at 120 BPM in 4/4.
    context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
    context.sampleRate = inst.rate;
    context.projectTimeSamples = TSamples(inst.position);
    context.continousTimeSamples = TSamples(inst.position);
    // The musical position is counted in quarter notes, two per second at 120 BPM: position 96000
    // at a rate of 48000 gives 4.0.
    context.projectTimeMusic = double(inst.position) / inst.rate * 2.0;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;

    ProcessData data;
    std::memset(&data, 0, sizeof data);
    data.processMode = inst.offline ? kOffline : kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = int32(n);
    data.numInputs = int32(scratch.in_buses.size());
    data.numOutputs = int32(scratch.out_buses.size());
    data.inputs = scratch.in_buses.empty() ? nullptr : scratch.in_buses.data();
    data.outputs = scratch.out_buses.data();
    // When no parameter has a queue, null is passed rather than an empty container.
    data.inputParameterChanges = changes.queues().empty() ? nullptr : static_cast<IParameterChanges*>(&changes);
    // The output queue is emptied and handed over on every block; nothing reads what the plug-in
    // writes to it.
    inst.output_changes->clear();
    data.outputParameterChanges = inst.output_changes.get();
    data.inputEvents = &list;
    data.processContext = &context;

    // A plug-in whose last set-up failed is not active: it is not called, the block is silent.
    const tresult r = inst.silenced ? kResultOk : inst.processor->process(data);

    // Statistics are kept only when rendering live; offline renders count nothing.
    if (!inst.offline) {
        ++inst.stat_blocks;
        inst.stat_events += events.size();
        if (r != kResultOk) ++inst.stat_failed;
        for (std::size_t b = 0; b < inst.output_buffers.size(); ++b)
            for (const auto& channel : inst.output_buffers[b]) {
                // Peaks of bus 0 go to the loudest figure, and peaks of every other bus go to the
                // other-outputs figure.
                float& target = b == 0 ? inst.stat_loudest : inst.stat_other;
                target = peak(target, channel.data(), std::size_t(n));
            }
        const auto now = inst.now();
        // A line is written when there was no earlier one (so the first block always writes a
        // line), when the clock went backwards, or when 10 s have passed. All counters and peaks
        // then start again from zero.
        if (!inst.last_stats || now < *inst.last_stats || now - *inst.last_stats >= std::chrono::seconds(10)) {
            write_stats(inst);
            inst.last_stats = now;
            inst.stat_blocks = inst.stat_events = inst.stat_failed = 0;
            inst.stat_loudest = inst.stat_other = 0;
        }
    }

    const float* left = nullptr;
    const float* right = nullptr;
    // With no output channel both pointers stay null and the output is zeros.
    if (!inst.output_buffers.empty() && !inst.output_buffers[0].empty()) {
        const auto& bus0 = inst.output_buffers[0];
        left = bus0[0].data();
        // A mono bus 0 is copied to both sides.
        right = bus0.size() >= 2 ? bus0[1].data() : left;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        out[2 * i] = left ? left[i] : 0.0f;
        out[2 * i + 1] = right ? right[i] : 0.0f;
    }
    // The position advances by the frames rendered even when the instrument is silenced.
    inst.position += n;
}

// getState results are not checked; each stream's data is written as it stands. Without a
// controller, the controller stream, which no getState wrote to, is written.
StateBlob save_state(Instrument& inst) {
    auto component_stream = MemoryStream::make();
    inst.component->getState(component_stream.get());
    auto controller_stream = MemoryStream::make();
    if (inst.controller) inst.controller->getState(controller_stream.get());
    const auto& a = component_stream->data();
    const auto& b = controller_stream->data();
    StateBlob blob;
    // The 16 bytes are the two 8-byte length fields.
    blob.reserve(16 + a.size() + b.size());
    write_u64le(blob, a.size());
    blob.insert(blob.end(), a.begin(), a.end());
    write_u64le(blob, b.size());
    blob.insert(blob.end(), b.begin(), b.end());
    return blob;
}

void restore_state(IComponent* component, IEditController* controller, std::span<const std::uint8_t> blob) {
    // Nothing is applied without a component or with fewer than the 8 bytes of the first length.
    if (!component || blob.size() < 8) return;
    const std::uint64_t a = read_u64le(blob.data());
    // A length that claims more than remains is cut to what remains: a 20-byte blob that claims
    // 100 gives a 12-byte component part and no controller part.
    const std::size_t a_len = std::size_t(std::min<std::uint64_t>(a, blob.size() - 8));
    const auto component_part = blob.subspan(8, a_len);
    const std::size_t end = 8 + a_len;
    std::optional<std::span<const std::uint8_t>> controller_part;
    // The controller part is read only when a whole 8-byte length follows the component part, and
    // its length is clamped the same way.
    if (blob.size() - end >= 8) {
        const std::uint64_t b = read_u64le(blob.data() + end);
        const std::size_t left = blob.size() - end - 8;
        controller_part = blob.subspan(end + 8, std::size_t(std::min<std::uint64_t>(b, left)));
    }
    // setState results are ignored.
    component->setState(MemoryStream::make(component_part).get());
    if (controller) {
        // The controller gets the component's state first, so its own saved state is applied last.
        controller->setComponentState(MemoryStream::make(component_part).get());
        if (controller_part) controller->setState(MemoryStream::make(*controller_part).get());
    }
}

}  // namespace tarsel::host
