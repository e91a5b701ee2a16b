// WAV recording of captured blocks: the channel that carries blocks from the capture
// thread to a recording's writer thread, the writer that puts them into a 16-bit PCM WAV
// file through an 8192-byte buffer, and the final rewrite of the file's header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "os/files.h"
#include <vector>

namespace tarsel {

// Unbounded channel of samples from the capture thread to one writer thread. Samples are
// copied into slabs of memory that the channel's own preparer thread has mapped and
// written once ahead of need (on some virtual machines the first write to a page costs
// tens of microseconds), so that a writer stalled on the disk costs the sender no page
// faults. Emptied slabs go back to the ready reserve. The sender waits only for short copies
// under the channel's lock; it maps a slab itself only when the reserve has run dry.
class BlockChannel {
public:
    // Throws std::system_error when the preparer thread cannot start.
    explicit BlockChannel(std::size_t slab_samples = std::size_t{1} << 17, std::size_t reserve = 4);
    ~BlockChannel();
    BlockChannel(const BlockChannel&) = delete;
    BlockChannel& operator=(const BlockChannel&) = delete;

    // Appends the block's samples. False, with the block dropped, once the receiver has gone,
    // and when no memory can be mapped (then the samples that fitted stay queued).
    bool send(std::span<const std::int16_t> block);
    // Waits for samples and replaces `out` with up to `most` of them, in order. False once
    // the sender has closed and everything has been received.
    bool receive(std::vector<std::int16_t>& out, std::size_t most);
    void close_sender();
    // Drops what is queued; later sends are dropped.
    void close_receiver();

private:
    struct Slab {
        std::int16_t* data = nullptr;
        std::size_t head = 0;  // next sample to receive
        std::size_t tail = 0;  // next sample to fill
    };
    std::int16_t* map_slab() const;
    void unmap(const std::vector<std::int16_t*>& slabs) const;
    void prepare();

    const std::size_t slab_samples_;
    const std::size_t reserve_;
    std::mutex mutex_;
    std::condition_variable ready_;   // samples queued or sender closed
    std::condition_variable wanted_;  // the reserve is short or the channel ends
    std::deque<Slab> slabs_;
    std::vector<std::int16_t*> ready_slabs_;
    std::size_t queued_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    bool stopping_ = false;
    std::thread preparer_;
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
    ~RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Writes the samples little-endian through the buffer. False once a write has failed.
    bool write(std::span<const std::int16_t> samples);
    // Flushes and closes the file.
    WriterOutcome finish();

private:
    explicit RecordingFile(std::unique_ptr<os::OutFile> file) : file_(std::move(file)) {}
    bool put(const std::uint8_t* bytes, std::size_t n);
    bool flush();

    static constexpr std::size_t buffer_size = 8192;
    std::unique_ptr<os::OutFile> file_;
    std::uint8_t buffer_[buffer_size];
    std::size_t used_ = 0;
    std::uint64_t file_bytes_ = 0;  // bytes that reached the file, header included
    bool failed_ = false;
};

// The writer thread's body: writes everything received until the sender closes or a write
// fails, then closes the receiver and finishes the file.
WriterOutcome recording_writer(BlockChannel& channel, RecordingFile& file);

// Writes the final 44-byte header of a file holding `bytes` sample bytes over the start of
// the existing file at `path`, unbuffered. False when the file cannot be opened (it is
// never created or truncated) or a write or the close fails.
bool rewrite_recording_header(const std::string& path, std::uint16_t channels, std::uint32_t sample_rate,
                              std::uint64_t bytes);

}  // namespace tarsel
