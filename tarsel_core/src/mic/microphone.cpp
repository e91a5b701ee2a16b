/*
 * Opens one capture endpoint and records its samples to a file. The stream's data callback
 * converts each block, stores its peak level and, while a recording runs, stamps the recording's
 * start and sends the samples through the `BlockChannel` held in `CaptureShared`. A writer thread
 * reads that channel into the file. `record` creates the file, finishes any earlier recording,
 * starts the writer and publishes the sender last. `finish_recording` takes the sender back under
 * its lock, closes it, joins the writer and rewrites the header. `Microphone` holds at most one
 * session; `open` closes the old one first.
 */
#include "mic/microphone.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "mic/samples.h"

namespace tarsel {
namespace {

// Seconds and nanoseconds are subtracted separately, so the nanosecond part may be negative: later
// {5 s, 100 ms} minus earlier {4 s, 900 ms} gives 1 + (-0.8) = 0.2 s.
double seconds_between(CaptureInstant later, CaptureInstant earlier) {
    return static_cast<double>(later.seconds - earlier.seconds) +
           (static_cast<double>(later.nanoseconds) - static_cast<double>(earlier.nanoseconds)) / 1e9;
}

// Seconds decide first and nanoseconds only on a tie; equal instants count as not before, giving
// true.
bool not_before(CaptureInstant a, CaptureInstant b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds >= b.nanoseconds;
}

// Whether `path` names the file at `running` (the same text, or the same file through
// another spelling or link).
bool same_file(const std::string& path, const std::string& running) {
    if (path == running) return true;
    // Read as UTF-8 on every system (a plain string is the ANSI code page's on Windows).
    const auto utf8 = [](const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); };
    // Any filesystem error, such as a path that does not exist yet, counts as a different file.
    std::error_code ec;
    return std::filesystem::equivalent(utf8(path), utf8(running), ec) && !ec;
}

}  // namespace

void on_capture_data(CaptureShared& shared, std::uint32_t sample_rate, std::uint16_t channels,
                     const CaptureBlock& block) {
    // `n` counts samples over all channels; frames are found by dividing by the channel count
    // below.
    const std::size_t n = std::visit([](auto span) { return span.size(); }, block.samples);
    // One buffer per capture thread, grown to the largest block and then reused.
    thread_local SampleBlock converted;
    // The buffer only grows, so a smaller block reuses the larger buffer without allocating.
    if (converted.size() < n) converted.resize(n);
    const float level = std::visit([&](auto span) { return convert_samples(span, converted.data()); }, block.samples);
    // A relaxed store is enough because `level()` reads this value alone and nothing else is
    // ordered with it.
    shared.peak_level.store(level, std::memory_order_relaxed);

    // The lock stays held through the send, so `finish_recording` cannot take the sender away
    // while a block is being sent; it waits for this block instead.
    std::lock_guard sender_lock(shared.sender_mutex);
    if (!shared.sender) return;
    {
        std::lock_guard start_lock(shared.start_mutex);
        // `start_time` is empty only from `record` until the recording's first block, so only that
        // block stamps it.
        if (!shared.start_time) {
            double delay = 0.0;
            // The delay is the time since the block's first frame was captured. When the capture
            // stamp is later than the callback stamp, the block's length is used instead: 480
            // samples over 2 channels at 48000 Hz give 240 frames, or 0.005 s.
            if (not_before(block.callback, block.capture)) {
                delay = seconds_between(block.callback, block.capture);
            } else {
                const std::size_t frames = n / std::max<std::size_t>(channels, 1);
                delay = static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
            }
            shared.start_time = clock_now() - delay;
        }
    }
    shared.sender->send(std::span<const std::int16_t>(converted.data(), n));
}

void on_capture_error(StreamError& stream_error, const CaptureError& error) {
    // The text is built before the lock is taken; each new error replaces the previous one.
    std::string text = capture_error_text(error);
    std::lock_guard lock(stream_error.mutex);
    stream_error.text = std::move(text);
}

PackedStrings list_capture_devices(CaptureDevices& devices) {
    auto endpoints = devices.endpoints();
    PackedStrings names;
    if (!endpoints.ok()) return names;
    for (auto& endpoint : endpoints.value()) {
        auto name = endpoint->name();
        // Endpoints without a name are skipped, and a repeated name keeps only its first place.
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    }
    return names;
}

std::variant<CaptureSession, std::string> open_capture(CaptureDevices& devices, const std::string& name) {
    const std::string missing = "no microphone '" + name + "'";
    std::unique_ptr<CaptureEndpoint> endpoint;
    if (name.empty() || name == "default") {
        auto found = devices.default_endpoint();
        // A missing or failing default endpoint gives the same "no microphone" text as an unknown
        // name.
        if (!found.ok() || !found.value()) return missing;
        endpoint = std::move(found.value());
    } else {
        auto endpoints = devices.endpoints();
        // A failed listing reports the layer's own error, not "no microphone".
        if (!endpoints.ok()) return capture_error_text(endpoints.error());
        for (auto& candidate : endpoints.value()) {
            if (candidate->name() == name) {
                endpoint = std::move(candidate);
                break;
            }
        }
        if (!endpoint) return missing;
    }

    auto config = endpoint->default_config();
    if (!config.ok()) return capture_error_text(config.error());
    const CaptureConfig chosen = config.value();
    // Only these four formats are converted; any other is refused before a stream is built.
    if (chosen.format != SampleFormat::I16 && chosen.format != SampleFormat::I32 &&
        chosen.format != SampleFormat::U16 && chosen.format != SampleFormat::F32)
        return std::string("samples of ") + sample_format_name(chosen.format) + " are not read";

    CaptureSession session;
    // The callbacks hold their own shares of these objects, so the objects stay valid when the
    // session is moved or dropped.
    session.shared = std::make_shared<CaptureShared>();
    session.stream_error = std::make_shared<StreamError>();
    session.sample_rate = chosen.sample_rate;
    session.channels = chosen.channels;
    auto built = endpoint->build_stream(
        chosen,
        [shared = session.shared, rate = chosen.sample_rate, channels = chosen.channels](const CaptureBlock& block) {
            // Out of memory for one block loses that block only; nothing may unwind into
            // the capture layer's thread.
            try {
                on_capture_data(*shared, rate, channels, block);
            } catch (...) {
            }
        },
        [stream_error = session.stream_error](const CaptureError& error) {
            try {
                on_capture_error(*stream_error, error);
            } catch (...) {
            }
        });
    if (!built.ok()) return capture_error_text(built.error());
    session.stream = std::move(built.value());
    // A true result from `start()` counts as failure; the stream is dropped before the text is
    // returned.
    if (session.stream->start()) {
        session.stream.reset();
        return std::string("the device associated with the stream is no longer available");
    }
    return session;
}

std::optional<RecordingResult> finish_recording(CaptureSession& session) {
    // Without a running recording there is nothing to finish, and `stop_record` then returns an
    // empty dict.
    if (!session.recording) return std::nullopt;
    Recording recording = std::move(*session.recording);
    session.recording.reset();
    CaptureShared& shared = *session.shared;
    std::shared_ptr<BlockChannel> sender;
    {
        std::lock_guard lock(shared.sender_mutex);
        // Once the sender is moved out, the capture callback finds none and only updates the
        // level.
        sender = std::move(shared.sender);
    }
    // Outside the lock: should this be the last share, ending the channel waits for its
    // preparer thread, and the capture callback must not wait for that.
    if (sender) sender->close_sender();
    sender.reset();
    // Without a joinable writer, the result has 0 bytes and counts as failed.
    WriterOutcome outcome{0, true};
    if (recording.writer_thread.joinable()) {
        recording.writer_thread.join();
        outcome = *recording.outcome;
    }
    RecordingResult result;
    {
        std::lock_guard lock(shared.start_mutex);
        result.start_time = shared.start_time;
    }
    const bool header = rewrite_recording_header(recording.path, session.channels, session.sample_rate, outcome.bytes);
    result.path = std::move(recording.path);
    // Each 16-bit sample takes 2 bytes: 192000 bytes at 2 channels and 48000 Hz give 96000
    // samples, 48000 frames, 1 s.
    result.seconds = static_cast<double>(outcome.bytes) * 0.5 / std::max<double>(session.channels, 1) /
                     std::max<double>(session.sample_rate, 1);
    result.written = header && !outcome.failed;
    return result;
}

Microphone::Microphone() : devices_(capture_devices()) {}

Microphone::~Microphone() {
    try {
        close();
    } catch (...) {
    }
}

PackedStrings Microphone::list() { return list_capture_devices(capture_devices()); }

bool Microphone::open(const std::string& name) {
    // Closing comes first, so a failed open leaves no session and `last_error_` holds the reason.
    close();
    auto opened = open_capture(devices_, name);
    if (auto* text = std::get_if<std::string>(&opened)) {
        last_error_ = std::move(*text);
        return false;
    }
    session_.emplace(std::move(std::get<CaptureSession>(opened)));
    return true;
}

float Microphone::level() const {
    return session_ ? session_->shared->peak_level.load(std::memory_order_relaxed) : 0.0f;
}

bool Microphone::alive() const {
    if (!session_) return false;
    std::lock_guard lock(session_->stream_error->mutex);
    return session_->stream_error->text.empty();
}

std::string Microphone::error() const {
    if (session_) {
        std::lock_guard lock(session_->stream_error->mutex);
        // A stream error takes precedence over the error of the last failed call.
        if (!session_->stream_error->text.empty()) return session_->stream_error->text;
    }
    return last_error_;
}

bool Microphone::record(const std::string& path) {
    if (!session_) return false;
    CaptureSession& session = *session_;
    // Creating the file would truncate the running recording under its own writer.
    if (session.recording && same_file(path, session.recording->path)) finish_recording(session);
    std::string why;
    std::unique_ptr<RecordingFile> file = RecordingFile::create(path, session.channels, session.sample_rate, why);
    if (!file) {
        last_error_ = std::move(why);
        return false;
    }
    // An earlier recording is finished only after the new file was created, so a failed create
    // leaves it running.
    finish_recording(session);
    std::shared_ptr<BlockChannel> channel;
    // The outcome lives behind a pointer, so the writer's pointer stays valid while `Recording` is
    // moved.
    Recording recording{path, {}, std::make_unique<WriterOutcome>()};
    try {
        channel = std::make_shared<BlockChannel>();
    } catch (const std::system_error& e) {
        last_error_ = e.code().message();
        return false;
    }
    {
        std::lock_guard lock(session.shared->start_mutex);
        // The start is cleared before the sender is published, so the first block sent for this
        // recording stamps it.
        session.shared->start_time.reset();
    }
    try {
        recording.writer_thread = std::thread(
            [channel, file = std::move(file), outcome = recording.outcome.get()] {
                try {
                    *outcome = recording_writer(*channel, *file);
                } catch (...) {
                    // Closing the receiving end on an exception lets the writer end with a failed
                    // outcome of 0 bytes.
                    channel->close_receiver();
                    *outcome = WriterOutcome{0, true};
                }
            });
    } catch (const std::system_error& e) {
        last_error_ = e.code().message();
        return false;
    }
    {
        std::lock_guard lock(session.shared->sender_mutex);
        // The sender is published last, so blocks are sent only once a writer exists to read them.
        session.shared->sender = std::move(channel);
    }
    session.recording.emplace(std::move(recording));
    return true;
}

ValueDict Microphone::stop_record() {
    ValueDict result;
    if (!session_) return result;
    auto finished = finish_recording(*session_);
    if (!finished) return result;
    // `ok` needs a stamped start (at least one block arrived), a positive length and a fully
    // written file.
    result.set("ok", finished->start_time.has_value() && finished->seconds > 0 && finished->written);
    result.set("path", finished->path);
    result.set("t0", finished->start_time.value_or(0.0));
    result.set("seconds", finished->seconds);
    return result;
}

void Microphone::close() {
    if (!session_) return;
    // `session_` is emptied first; the recording is finished while the stream still exists, and
    // the stream is dropped afterwards.
    CaptureSession session = std::move(*session_);
    session_.reset();
    finish_recording(session);
    session.stream.reset();
}

}  // namespace tarsel
