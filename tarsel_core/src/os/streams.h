// Byte streams of the platform seam: the pipes of child processes and loopback TCP
// connections read and write through these two interfaces, so that one line reader and
// one exact reader serve every reader thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tarsel::os {

// The reading end of a pipe or connection. One thread reads at a time.
class InStream {
public:
    virtual ~InStream() = default;
    // Reads up to `size` bytes, waiting for at least one. Returns the count read (> 0),
    // 0 at end of stream, -1 on an error. An interrupted read is retried.
    virtual std::ptrdiff_t read(void* data, std::size_t size) = 0;
    // Waits up to `limit` for bytes (or the end of the stream, or an error) to read. True
    // when a read would not block. Pipes and connections wait; a stream that cannot tell
    // answers true at once, and its read then blocks as it would have.
    virtual bool wait_readable(std::chrono::milliseconds limit);
};

// The writing end of a pipe or connection. One thread writes at a time.
class OutStream {
public:
    virtual ~OutStream() = default;
    // Writes all bytes, retrying interrupted and partial writes. False when the reader is
    // gone or any other error happens; never raises SIGPIPE in the calling process.
    virtual bool write_all(const void* data, std::size_t size) = 0;
    // Ends the stream for the reader (closes a pipe's end, shuts a connection's sending
    // side down). Later writes fail.
    virtual void close_write() = 0;
};

// Reads exactly `size` bytes. False at an end of stream or error before that.
bool read_exact(InStream& in, void* data, std::size_t size);

// Everything up to the end of the stream (an error ends it too).
std::string read_to_end(InStream& in);

// Reads text lines from a stream to its end: each line without its "\n" and without one
// "\r" before it, invalid UTF-8 replaced by U+FFFD (one per maximal invalid subpart). A last
// line without "\n" is given too when it is not empty. Reading never stops at bad text, so
// a child writing to the other end is never left blocked on a full pipe.
class LineReader {
public:
    explicit LineReader(InStream& in) : in_(in) {}
    // The next line, or nothing at the end of the stream (or on a read error).
    std::optional<std::string> next();

private:
    InStream& in_;
    std::string pending_;
    std::size_t start_ = 0;    // where the next line begins in pending_
    std::size_t scanned_ = 0;  // pending_ holds no "\n" between start_ and here
    bool ended_ = false;
    char buffer_[16384];
};

}  // namespace tarsel::os
