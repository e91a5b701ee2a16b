// Microphone: lists capture endpoints, captures one of them with a lock-free level meter,
// and records what it captures to 16-bit PCM WAV files stamped on clock_now.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "engine/value.h"
#include "mic/recording.h"
#include "os/capture.h"

namespace tarsel {

// State the capture thread shares with the object. Lock order: `sender_mutex` before
// `start_mutex`; only the data callback holds both.
struct CaptureShared {
    std::mutex sender_mutex;
    std::shared_ptr<BlockChannel> sender;  // present only while a recording runs
    std::mutex start_mutex;
    std::optional<double> start_time;  // clock_now seconds at the recording's first captured frame
    std::atomic<float> peak_level{0.0f};
};

// The latest stream error's text; empty while the stream is healthy.
struct StreamError {
    mutable std::mutex mutex;
    std::string text;
};

// A running recording: its file's path and its writer thread, which fills `outcome`.
struct Recording {
    std::string path;
    std::thread writer_thread;
    std::unique_ptr<WriterOutcome> outcome;
};

struct RecordingResult {
    std::optional<double> start_time;
    std::string path;
    double seconds = 0.0;
    bool written = false;  // every write and the header rewrite succeeded
};

struct CaptureSession {
    std::unique_ptr<CaptureStream> stream;
    std::optional<Recording> recording;
    std::shared_ptr<CaptureShared> shared;
    std::shared_ptr<StreamError> stream_error;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Capture-thread side of one block: converts it, stores its level and, while a recording
// runs, stamps the recording's start on the first block and sends the block to the writer.
void on_capture_data(CaptureShared& shared, std::uint32_t sample_rate, std::uint16_t channels,
                     const CaptureBlock& block);
void on_capture_error(StreamError& stream_error, const CaptureError& error);

// Names of the capture endpoints in the layer's order, each name once; empty when they
// cannot be listed.
PackedStrings list_capture_devices(CaptureDevices& devices);
// Opens `name` ("" or "default": the default endpoint) and starts capturing: a session or
// the failure's text.
std::variant<CaptureSession, std::string> open_capture(CaptureDevices& devices, const std::string& name);
// Ends the session's recording, if any: waits for its writer and writes the final header.
std::optional<RecordingResult> finish_recording(CaptureSession& session);

// Method bodies of the engine class; scripts call them on the main thread.
class Microphone {
public:
    Microphone();
    // Closes as close() does, finishing a running recording.
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    static PackedStrings list();
    bool open(const std::string& name);
    float level() const;
    bool alive() const;
    std::string error() const;
    bool record(const std::string& path);
    ValueDict stop_record();
    void close();

private:
    CaptureDevices& devices_;
    std::optional<CaptureSession> session_;
    std::string last_error_;
};

}  // namespace tarsel
