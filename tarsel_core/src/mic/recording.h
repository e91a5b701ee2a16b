// WAV recording of captured blocks: the channel that carries blocks from the capture
// thread to a recording's writer thread, the writer that puts them into a 16-bit PCM WAV
// file through an 8192-byte buffer, and the final rewrite of the file's header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mic/samples.h"

namespace tarsel {

// Unbounded channel of blocks with one sending side and one receiving side. Sending never
// waits for the receiver. Any thread.
class BlockChannel {
public:
    // False, with the block dropped, once the receiver has gone.
    bool send(SampleBlock&& block);
    // The next block, waiting for it; none once the sender has closed and the queue is empty.
    std::optional<SampleBlock> receive();
    void close_sender();
    // Drops what is queued; later sends are dropped.
    void close_receiver();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SampleBlock> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// What a writer thread did: sample bytes that reached the file after its 44-byte header,
// and whether any write, the last flush or the close failed.
struct WriterOutcome {
    std::uint64_t bytes = 0;
    bool failed = false;
};

// A recording file opened for writing with its provisional header in the write buffer.
// Used by one thread at a time.
class RecordingFile {
public:
    // Creates or truncates `path`. On failure, none and `error` holds the system's text.
    static std::unique_ptr<RecordingFile> create(const std::string& path, std::uint16_t channels,
                                                 std::uint32_t sample_rate, std::string& error);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Writes the block's samples little-endian through the buffer. False once a write has failed.
    bool write(const SampleBlock& block);
    // Flushes and closes the file.
    WriterOutcome finish();

private:
    explicit RecordingFile(std::FILE* file) : file_(file) {}
    bool put(const std::uint8_t* bytes, std::size_t n);
    bool flush();

    static constexpr std::size_t buffer_size = 8192;
    std::FILE* file_;
    std::uint8_t buffer_[buffer_size];
    std::size_t used_ = 0;
    std::uint64_t file_bytes_ = 0;  // bytes that reached the file, header included
    bool failed_ = false;
};

// The writer thread's body: writes every block received until the sender closes or a write
// fails, then closes the receiver and finishes the file.
WriterOutcome recording_writer(BlockChannel& channel, RecordingFile& file);

// Writes the final 44-byte header of a file holding `bytes` sample bytes over the start of
// the existing file at `path`, unbuffered. False when the file cannot be opened (it is
// never created or truncated) or a write or the close fails.
bool rewrite_recording_header(const std::string& path, std::uint16_t channels, std::uint32_t sample_rate,
                              std::uint64_t bytes);

}  // namespace tarsel
