// The standard input of a serve child, shared by the requests and the block feeder. Packets
// go out whole, in the order they are handed in, written by a counted thread of the writer's
// own, so no caller ever blocks on a child that stops reading: a caller waits for its own
// packet only up to its deadline, and a packet not written by then breaks the writer for good
// (the child counts as gone). Whoever ends that child unblocks the thread, whose write then
// fails. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "os/streams.h"

namespace tarsel::plugins {

class Writer {
public:
    using Clock = std::chrono::steady_clock;
    // Names one posted packet; 0 names none.
    using Ticket = std::uint64_t;

    // Takes the stream and starts the writing thread; a writer whose thread cannot start is
    // broken from the outset.
    explicit Writer(std::unique_ptr<os::OutStream> stream);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Closes the writer (below); never waits for the thread.
    ~Writer();

    // Queues one packet without waiting. 0 when the writer is broken or closed, or the
    // payload is too long for the framing.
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
};

}  // namespace tarsel::plugins
