#include "plugins/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <deque>
#include <string>
#include <utility>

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

bool is_pedal(std::uint8_t kind) { return kind == pedal_down || kind == pedal_up; }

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
    // The pedal changes in queue order, by offset: they keep that order among themselves.
    std::vector<QueuedEvent> pedals;
    for (const QueuedEvent& e : due)
        if (is_pedal(e.kind)) pedals.push_back(e);
    std::stable_sort(pedals.begin(), pedals.end(),
                     [&](const QueuedEvent& a, const QueuedEvent& b) { return offset(a) < offset(b); });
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
    // The rank put pedal ups before downs at one offset; but the host applies a block's pedal
    // changes in order and the last one stays, so a press and release in one block (or a
    // bounce: up, down, up) must keep the order they were made in. The pedal slots, which the
    // sort left in offset order, take the pedal changes back in queue order.
    std::size_t next_pedal = 0;
    for (QueuedEvent& e : due)
        if (is_pedal(e.kind)) e = pedals[next_pedal++];
    return due;
}

namespace {

// One block request whose reply the host still owes. The host answers in request order, so
// each reply settles the oldest one.
struct Owed {
    std::uint64_t start;  // timeline frame of the block's first frame
    bool dropped;         // the ring has moved past it: its reply is thrown away when it comes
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
// the oldest owed reply's deadline; with nothing to do it still looks at the generation and
// the library's shut-down every 100 ms.
//
// A block that finds the ring moved past it (an underrun: _mix ran ahead of the blocks) is
// dropped with its events: the host has already applied them, so sending them again would
// play each of them twice. Its reply is still owed, so it counts against max_owed_blocks:
// a host that falls behind or stops answering gets no more than that many requests, and once
// it answers again the stale replies drain quickly and fresh blocks follow within about one
// look-ahead. When the host has answered nothing for block_wait while replies are owed (a
// plug-in stuck in a block, a stopped or vanished process) the session counts it gone.
void feed_blocks(Channel<std::string>::Receiver audio, std::shared_ptr<PluginSession> session,
                 std::shared_ptr<Writer> writer, std::uint64_t g) {
    using Clock = std::chrono::steady_clock;
    using Waker = Channel<std::string>::Receiver::Waker;
    PluginSession& s = *session;
    std::vector<float> frames(2 * block_frames);
    std::deque<Owed> owed;
    std::uint64_t next;  // the first frame not yet requested
    {
        // An earlier feeder's waker may hold the last share of its channel: it is let go
        // after the lock, so _mix never waits on that channel being freed.
        Waker earlier;
        {
            std::lock_guard guard(s.ring_lock);
            next = s.ring.written();
            // A feeder whose thread first runs after a stop or a later start sets nothing:
            // the later start's feeder may have set its own waker already. Every start raises
            // the generation before it starts its feeder, and each feeder sets its waker under
            // this lock, so a feeder that finds its generation current here comes before any
            // later one.
            if (s.generation.load() == g) earlier = std::exchange(s.feeder_waker, audio.waker());
        }
    }
    // A feeder of a later start may have set its own waker already: that one stays.
    const auto stop_waking = [&] {
        Waker mine;
        std::lock_guard guard(s.ring_lock);
        if (s.generation.load() == g) mine = std::exchange(s.feeder_waker, {});
    };
    // From when the oldest owed reply is awaited: the last reply, or the post that made a
    // request owed when none was.
    Clock::time_point since = Clock::now();
    std::string payload;
    while (s.generation.load() == g && !s.dead.load() && !os::stop_requested()) {
        // Follow the ring: blocks it has moved past are dropped when they arrive, and the
        // requests start again at its end when the blocks owed no longer meet it.
        std::uint64_t written;
        {
            std::lock_guard guard(s.ring_lock);
            written = s.ring.written();
        }
        bool meets = false;
        for (Owed& o : owed) {
            if (o.dropped) continue;
            if (o.start < written) o.dropped = true;
            else meets = o.start == written;
            if (!o.dropped) break;
        }
        if (!meets && next != written) {
            for (Owed& o : owed) o.dropped = true;
            next = written;
        }

        const std::uint64_t position = s.position.load();
        bool failed = false;
        while (next < position + look_ahead && owed.size() < max_owed_blocks) {
            const std::vector<QueuedEvent> events = take_due(s, next, next + block_frames);
            if (writer->post('B', block_request(block_frames, next, events)) == 0) {
                failed = true;
                break;
            }
            if (owed.empty()) since = Clock::now();
            owed.push_back({next, false});
            next += block_frames;
        }
        s.blocks_owed = owed.size();
        if (failed) {
            mark_dead(s, g);
            break;
        }

        // Wait for the next reply, a wake from _mix, or the oldest owed reply's deadline.
        auto until = Clock::now() + std::chrono::milliseconds(100);
        if (!owed.empty()) until = std::min(until, since + s.block_wait);
        const Received r = audio.receive(payload, until);
        if (r == Received::closed) {
            mark_dead(s, g);
            break;
        }
        if (r == Received::item) {
            since = Clock::now();
            if (owed.empty()) continue;  // a reply to no request: ignored
            const Owed o = owed.front();
            owed.pop_front();
            s.blocks_owed = owed.size();
            if (!o.dropped) store_block(s, o.start, payload, frames);
        } else if (!owed.empty() && Clock::now() >= since + s.block_wait) {
            mark_dead(s, g);
            break;
        }
    }
    stop_waking();
}

}  // namespace tarsel::plugins
