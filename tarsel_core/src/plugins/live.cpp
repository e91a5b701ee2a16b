#include "plugins/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <deque>
#include <string>

#include "os/threads.h"

namespace tarsel::plugins {

namespace {

// Dropped while the session keeps no events (stopped, failed or dead).
void queue_event(PluginSession& session, const QueuedEvent& event) {
    std::lock_guard guard(session.queue_lock);
    if (session.keeps_events) session.queue.push_back(event);
}

// Releases (note off, pedal up) go before presses at the same offset.
int press_rank(std::uint8_t kind) { return kind == note_off || kind == pedal_up ? 0 : 1; }

}  // namespace

float session_rate(PluginSession& session) {
    std::lock_guard guard(session.rate_lock);
    return session.rate > 8000.0f ? session.rate : 8000.0f;  // NaN gives 8000 too
}

std::uint64_t due_frame(PluginSession& session, double delay) {
    const std::uint64_t p = session.position.load();
    const double seconds = std::isnan(delay) ? 0.0 : std::max(delay, 0.0);
    const double n = std::round(static_cast<double>(session_rate(session)) * seconds);
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // 2^64 as a double: anything at or above it saturates.
    const std::uint64_t frames = n >= 18446744073709551616.0 ? most : static_cast<std::uint64_t>(n);
    return frames > most - p ? most : p + frames;
}

std::int64_t queue_note_on(PluginSession& session, std::int64_t key, double vel, double delay) {
    std::uint32_t id;
    {
        std::lock_guard guard(session.note_lock);
        const std::uint32_t next = session.note_counter + 1;
        id = static_cast<std::int32_t>(next) >= 2 ? next : 1;
        session.note_counter = id;
    }
    QueuedEvent e;
    e.frame = due_frame(session, delay);
    e.velocity = std::isnan(vel) ? 0.0f : static_cast<float>(std::clamp(vel, 0.0, 1.0));
    e.note_id = id;
    e.key = static_cast<std::uint16_t>(key);
    e.kind = note_on;
    queue_event(session, e);
    return id;
}

void queue_note_off(PluginSession& session, std::int64_t note, std::int64_t key, double delay) {
    QueuedEvent e;
    e.frame = due_frame(session, delay);
    e.note_id = static_cast<std::uint32_t>(note);
    e.key = static_cast<std::uint16_t>(key);
    e.kind = note_off;
    queue_event(session, e);
}

void queue_pedal(PluginSession& session, bool down, double delay) {
    QueuedEvent e;
    e.frame = due_frame(session, delay);
    e.kind = down ? pedal_down : pedal_up;
    queue_event(session, e);
}

void queue_all_off(PluginSession& session) {
    const std::uint64_t f = session.position.load();
    std::vector<QueuedEvent> fresh;
    fresh.reserve(129);
    fresh.push_back(QueuedEvent{f, 0.0f, 0, 0, pedal_up});
    for (std::uint16_t key = 0; key < 128; ++key) fresh.push_back(QueuedEvent{f, 0.0f, 0xFFFFFFFFu, key, note_off});
    std::lock_guard guard(session.queue_lock);
    if (!session.keeps_events) fresh.clear();
    session.queue.swap(fresh);
}

std::int64_t ready_frames(PluginSession& session) {
    std::lock_guard guard(session.ring_lock);
    return static_cast<std::int64_t>(session.ring.size());
}

double lead_seconds(PluginSession& session) {
    return static_cast<double>(look_ahead + block_frames) / static_cast<double>(session_rate(session));
}

std::vector<QueuedEvent> take_due(PluginSession& session, std::uint64_t start, std::uint64_t end) {
    std::vector<QueuedEvent> due;
    {
        std::lock_guard guard(session.queue_lock);
        auto& q = session.queue;
        auto later = std::stable_partition(q.begin(), q.end(), [end](const QueuedEvent& e) { return e.frame < end; });
        due.assign(q.begin(), later);
        q.erase(q.begin(), later);
    }
    const std::uint64_t last = end - start - 1;
    auto offset = [&](const QueuedEvent& e) { return e.frame <= start ? 0 : std::min(e.frame - start, last); };
    std::stable_sort(due.begin(), due.end(), [&](const QueuedEvent& a, const QueuedEvent& b) {
        const std::uint64_t oa = offset(a), ob = offset(b);
        if (oa != ob) return oa < ob;
        return press_rank(a.kind) < press_rank(b.kind);
    });
    // A note off put before its own note on (both at one offset, e.g. both late and held at
    // offset 0) would leave the note sounding: it goes right behind that note on instead.
    // Releases of other notes (a re-struck key's old note) stay before the presses.
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (due[i].kind != note_off) continue;
        const std::uint64_t at = offset(due[i]);
        for (std::size_t j = i + 1; j < due.size() && offset(due[j]) == at; ++j) {
            if (due[j].kind == note_on && due[j].note_id == due[i].note_id) {
                std::rotate(due.begin() + static_cast<std::ptrdiff_t>(i), due.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            due.begin() + static_cast<std::ptrdiff_t>(j) + 1);
                --i;  // the event now at i has not been looked at yet
                break;
            }
        }
    }
    return due;
}

namespace {

// One block request sent and not yet settled.
struct InFlight {
    std::uint64_t start;  // timeline frame of the block's first frame
    Writer::Ticket ticket;
    // For its reply, then silence is stored: block_wait after it was posted or after the
    // block before it was settled, whichever is later.
    std::chrono::steady_clock::time_point deadline;
    bool settled;  // its reply, still owed by the host, belongs to no block any more
};

// Stores a block's frames (`payload`, padded with silence or cut to a block) when the ring
// still ends where the block starts; otherwise the block is dropped. Holds ring_lock briefly.
bool store_block(PluginSession& s, std::uint64_t start, const std::string& payload, std::vector<float>& frames) {
    const std::size_t bytes = std::min(payload.size(), frames.size() * sizeof(float)) / 8 * 8;
    std::memcpy(frames.data(), payload.data(), bytes);
    std::fill(frames.begin() + static_cast<std::ptrdiff_t>(bytes / sizeof(float)), frames.end(), 0.0f);
    std::lock_guard guard(s.ring_lock);
    if (s.ring.written() != start) return false;
    s.ring.append(frames.data(), block_frames);
    return true;
}

}  // namespace

// The feeder keeps every block from the ring's end up to the look-ahead requested at once
// (about four blocks in flight), so one slow round trip through the host costs no more than
// its own share of the lead. It wakes when a reply comes, when _mix has taken frames, and at
// the oldest reply's deadline; with nothing to do it still looks at the generation and the
// library's shut-down every 100 ms. Replies come in request order, so each one settles the
// oldest unsettled request. A block that finds the ring moved past it (an underrun: _mix ran
// ahead of the blocks) is dropped with its events: the host has already applied them, so
// sending them again would play each of them twice.
void feed_blocks(Channel<std::string>::Receiver audio, std::shared_ptr<PluginSession> session,
                 std::shared_ptr<Writer> writer, std::uint64_t g) {
    using Clock = std::chrono::steady_clock;
    PluginSession& s = *session;
    std::vector<float> frames(2 * block_frames);
    std::deque<InFlight> flight;
    std::uint64_t next;  // the first frame not yet requested
    {
        std::lock_guard guard(s.ring_lock);
        next = s.ring.written();
        s.feeder_waker = audio.waker();
    }
    // A feeder of a later start may have set its own waker already: that one stays.
    const auto stop_waking = [&] {
        std::lock_guard guard(s.ring_lock);
        if (s.generation.load() == g) s.feeder_waker = {};
    };
    std::string payload;
    while (s.generation.load() == g && !s.dead.load() && !os::stop_requested()) {
        // Follow the ring: blocks it has moved past are dropped when they arrive, and the
        // requests start again at its end when the blocks in flight no longer meet it.
        std::uint64_t written;
        {
            std::lock_guard guard(s.ring_lock);
            written = s.ring.written();
        }
        bool meets = false;
        for (InFlight& f : flight) {
            if (f.settled) continue;
            if (f.start < written) f.settled = true;  // dropped when its reply comes
            else meets = f.start == written;
            if (!f.settled) break;
        }
        if (!meets && next != written) {
            for (InFlight& f : flight) f.settled = true;
            next = written;
        }

        const std::uint64_t position = s.position.load();
        while (next < position + look_ahead) {
            const std::vector<QueuedEvent> events = take_due(s, next, next + block_frames);
            const Writer::Ticket ticket = writer->post('B', block_request(block_frames, next, events));
            if (ticket == 0) {
                mark_dead(s, g);
                stop_waking();
                return;
            }
            flight.push_back({next, ticket, Clock::now() + s.block_wait, false});
            next += block_frames;
        }

        // Wait for the next reply, a wake from _mix, or the oldest open reply's deadline.
        auto until = Clock::now() + std::chrono::milliseconds(100);
        InFlight* oldest = nullptr;
        for (InFlight& f : flight)
            if (!f.settled) {
                oldest = &f;
                break;
            }
        if (oldest) until = std::min(until, oldest->deadline);
        const Received r = audio.receive(payload, until);
        if (r == Received::closed) {
            mark_dead(s, g);
            break;
        }
        if (r == Received::item) {
            if (flight.empty()) continue;  // a reply to no request: ignored
            const InFlight f = flight.front();
            flight.pop_front();
            if (!f.settled) store_block(s, f.start, payload, frames);
        } else if (oldest && Clock::now() >= oldest->deadline) {
            // No reply in time. A request the child never even read means the child is gone;
            // else the block becomes silence and its reply, should it come, is dropped.
            if (!writer->written(oldest->ticket)) {
                mark_dead(s, g);
                break;
            }
            oldest->settled = true;
            store_block(s, oldest->start, {}, frames);
        } else {
            continue;
        }
        // The host answers in order: the next block's wait starts once this one is settled.
        for (InFlight& f : flight)
            if (!f.settled) {
                f.deadline = std::max(f.deadline, Clock::now() + s.block_wait);
                break;
            }
    }
    stop_waking();
}

}  // namespace tarsel::plugins
