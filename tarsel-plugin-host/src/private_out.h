// The program's private standard output: a duplicate of descriptor 1 (on Windows of the
// standard output handle) taken at start, after which standard output is pointed at
// standard error, so whatever plug-in code prints lands on standard error and only our
// scan lines and packets reach the caller's pipe. Writes go
// whole under one lock, so the lines or packets of two threads never interleave; write
// errors (a reader gone away) are returned and otherwise dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace tarsel::host {

class PrivateOut {
public:
    // Takes the duplicate (close-on-exec, not inheritable on Windows, so plug-ins'
    // children never inherit it) and points descriptor 1 at descriptor 2 (on Windows also
    // the process's standard output handle at its standard error handle). When the
    // duplicate cannot be made, every write fails.
    static PrivateOut take_stdout();
    // Writes to an existing descriptor (tests and benchmarks); does not own it.
    explicit PrivateOut(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    PrivateOut(PrivateOut&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
    PrivateOut(const PrivateOut&) = delete;
    PrivateOut& operator=(const PrivateOut&) = delete;
    ~PrivateOut();

    bool write_text(std::string_view text);
    // One packet: 4-byte little-endian length (payload + 1), the tag, the payload.
    bool send_packet(char tag, std::span<const std::uint8_t> payload);
    // Closes the descriptor now (the caller sees the end of our output).
    void close();

private:
    bool write_parts(const void* a, std::size_t a_size, const void* b, std::size_t b_size);
    int fd_;
    bool owned_;
    std::mutex lock_;
};

// Writes a whole buffer to a descriptor, retrying interrupted and partial writes. False
// when a write accepts nothing or fails. On Windows the bytes go to the descriptor's handle
// unchanged, whatever the descriptor's text mode.
bool write_fd_all(int fd, const void* data, std::size_t size);

}  // namespace tarsel::host
