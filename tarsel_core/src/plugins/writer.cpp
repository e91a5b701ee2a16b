/*
 * Feeds a serve child's input pipe through a detached thread. post frames a packet and queues it
 * under the shared State lock with the next ticket; write_queued pops packets in order, writes
 * them and counts them in done; wait sleeps on the condition variable until its ticket is done,
 * the pipe fails or the deadline passes. The thread shares State through its own shared_ptr, and
 * close stops intake while the thread drains the queue.
 */
#include "plugins/writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "os/threads.h"
#include "plugins/wire.h"

namespace tarsel::plugins {

struct Writer::State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    Ticket posted = 0;  // tickets run 1, 2, ... in posting order
    Ticket done = 0;    // every packet up to this one is written
    bool broken = false;
    bool closed = false;  // nothing more is taken
    bool ended = false;   // the thread has closed the stream
    std::unique_ptr<os::OutStream> stream;  // used by the thread only, once it runs
};

namespace {

// The writing thread. Wakes at least every 100 ms to see the library's shut-down.
void write_queued(const std::shared_ptr<Writer::State>& s) {
    for (;;) {
        std::string packet;
        {
            std::unique_lock guard(s->lock);
            // The 100 ms bound lets the thread notice the library's shut-down even when no notify
            // comes.
            while (s->queue.empty() && !s->closed && !s->broken && !os::stop_requested())
                s->changed.wait_for(guard, std::chrono::milliseconds(100));
            // A closed writer still drains its queue, so only an empty queue or a broken pipe ends
            // the loop.
            if (s->broken || s->queue.empty()) break;
            packet = std::move(s->queue.front());
            s->queue.pop_front();
        }
        // The write happens without the lock, so post, wait and close never block behind a stuck
        // pipe.
        const bool ok = s->stream->write_all(packet.data(), packet.size());
        {
            std::lock_guard guard(s->lock);
            if (ok) ++s->done;
            else s->broken = true;
        }
        s->changed.notify_all();
        if (!ok) break;
    }
    // Dropping the stream ends the child's input before any waiter sees ended.
    s->stream.reset();
    {
        std::lock_guard guard(s->lock);
        s->closed = s->ended = true;
        s->queue.clear();
    }
    s->changed.notify_all();
}

}  // namespace

Writer::Writer(std::unique_ptr<os::OutStream> stream, std::size_t longest_payload)
    : state_(std::make_shared<State>()), longest_payload_(std::min(longest_payload, std::size_t{max_packet_length - 1})) {
    state_->stream = std::move(stream);
    // The thread keeps its own reference to State, so it can outlive a destroyed Writer.
    if (!state_->stream || !os::start_detached([s = state_] { write_queued(s); })) {
        state_->stream.reset();
        state_->broken = state_->ended = true;
    }
}

Writer::~Writer() { close(); }

Writer::Ticket Writer::post(char tag, std::string_view payload) {
    if (!fits(payload.size())) return 0;
    std::optional<std::string> bytes = packet_bytes(tag, payload);
    if (!bytes) return 0;
    Ticket ticket;
    {
        std::lock_guard guard(state_->lock);
        if (state_->broken || state_->closed) return 0;
        state_->queue.push_back(std::move(*bytes));
        ticket = ++state_->posted;
    }
    state_->changed.notify_all();
    return ticket;
}

bool Writer::wait(Ticket ticket, Clock::time_point deadline) {
    std::unique_lock guard(state_->lock);
    // Ticket 0 (a refused post) settles at once, and wait then returns false.
    const auto settled = [&] { return ticket == 0 || state_->done >= ticket || state_->broken || state_->ended; };
    if (!state_->changed.wait_until(guard, deadline, settled)) {
        // A missed deadline breaks the writer for good, so every later post returns 0.
        state_->broken = true;
        guard.unlock();
        state_->changed.notify_all();
        return false;
    }
    return ticket != 0 && state_->done >= ticket;
}

bool Writer::written(Ticket ticket) const {
    std::lock_guard guard(state_->lock);
    return ticket != 0 && state_->done >= ticket;
}

bool Writer::send(char tag, std::string_view payload, Clock::time_point deadline) {
    return wait(post(tag, payload), deadline);
}

void Writer::close() {
    {
        std::lock_guard guard(state_->lock);
        state_->closed = true;
    }
    state_->changed.notify_all();
}

bool Writer::broken() const {
    std::lock_guard guard(state_->lock);
    return state_->broken;
}

}  // namespace tarsel::plugins
