// The standard input of a serve child, shared by the requests and the block feeder. Packets
// go out whole, in the order they are handed in, written by a counted thread of the writer's
// own, so no caller ever blocks on a child that stops reading: a caller waits for its own
// packet only up to its deadline, and a packet not written by then breaks the writer for good
// (the child counts as gone). Whoever ends that child unblocks the thread, whose write then
// fails. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "os/streams.h"
#include "plugins/wire.h"

namespace tarsel::plugins {

class Writer {
public:
    using Clock = std::chrono::steady_clock;
    // Names one posted packet; 0 names none.
    using Ticket = std::uint64_t;

    // Takes the stream and starts the writing thread; a writer whose thread cannot start is
    // broken from the outset. `longest_payload` (bytes) is the framing's bound unless lowered.
    explicit Writer(std::unique_ptr<os::OutStream> stream, std::size_t longest_payload = max_packet_length - 1);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Closes the writer (below); never waits for the thread.
    ~Writer();

    // Whether a payload of `size` bytes can be framed; one that cannot is refused by post
    // and says nothing about the pipe.
    bool fits(std::size_t size) const { return size <= longest_payload_; }
    // Queues one packet without waiting. 0 when the writer is broken or closed, or the
    // payload does not fit.
    Ticket post(char tag, std::string_view payload);
    // Waits until packet `ticket` has been written: true then. False when the pipe failed, or
    // at `deadline`, which breaks the writer.
    bool wait(Ticket ticket, Clock::time_point deadline);
    // Whether packet `ticket` has been written by now.
    bool written(Ticket ticket) const;
    // post, then wait.
    bool send(char tag, std::string_view payload, Clock::time_point deadline);
    // Nothing more is taken: the thread writes what is queued, closes the stream (the child
    // sees the end of its input) and ends. The library's shut-down ends it too.
    void close();
    bool broken() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::size_t longest_payload_;
};

}  // namespace tarsel::plugins
