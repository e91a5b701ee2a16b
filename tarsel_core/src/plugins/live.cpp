#include "plugins/live.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace tarsel::plugins {

namespace {

void queue_event(PluginSession& session, const QueuedEvent& event) {
    std::lock_guard guard(session.queue_lock);
    session.queue.push_back(event);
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
    session.queue.swap(fresh);
    ++session.queue_resets;
}

std::int64_t ready_frames(PluginSession& session) {
    std::lock_guard guard(session.ring_lock);
    return static_cast<std::int64_t>(session.ring.size());
}

double lead_seconds(PluginSession& session) {
    return static_cast<double>(look_ahead + block_frames) / static_cast<double>(session_rate(session));
}

std::vector<QueuedEvent> take_due(PluginSession& session, std::uint64_t start, std::uint64_t end,
                                  std::uint64_t* resets) {
    std::vector<QueuedEvent> due;
    {
        std::lock_guard guard(session.queue_lock);
        if (resets) *resets = session.queue_resets;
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
    return due;
}

void feed_blocks(Channel<std::string>::Receiver audio, std::shared_ptr<PluginSession> session,
                 std::shared_ptr<Writer> writer, std::uint64_t g) {
    PluginSession& s = *session;
    std::vector<float> frames(2 * block_frames);
    // Replies still owed for blocks whose wait ran out: the host answers blocks in order,
    // so these come first and belong to no block any more.
    std::uint64_t owed = 0;
    if (s.generation.load() != g) return;
    while (!s.dead.load()) {
        std::uint64_t w;
        {
            std::lock_guard guard(s.ring_lock);
            w = s.ring.written();
        }
        if (w >= s.position.load() + look_ahead) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            std::uint64_t resets = 0;
            const std::vector<QueuedEvent> events = take_due(s, w, w + block_frames, &resets);
            if (!write_packet(*writer, 'B', block_request(block_frames, w, events))) {
                mark_dead(s, g);
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + s.block_wait;
            std::string payload;
            bool got = false;
            for (;;) {
                const Received r = audio.receive(payload, deadline);
                if (r == Received::closed) {
                    mark_dead(s, g);
                    return;
                }
                if (r == Received::timeout) {
                    ++owed;
                    payload.clear();
                    break;
                }
                if (owed == 0) {
                    got = true;
                    break;
                }
                --owed;
            }
            const std::size_t bytes = got ? std::min(payload.size(), frames.size() * sizeof(float)) : 0;
            std::memcpy(frames.data(), payload.data(), bytes - bytes % 8);
            std::fill(frames.begin() + static_cast<std::ptrdiff_t>((bytes - bytes % 8) / sizeof(float)), frames.end(),
                      0.0f);
            bool stored = false;
            {
                std::lock_guard guard(s.ring_lock);
                if (s.ring.written() == w) {
                    s.ring.append(frames.data(), block_frames);
                    stored = true;
                }
            }
            // The play position moved past this block (an underrun) or a start reset the ring:
            // the block is dropped, but its events go back to the queue's front, now late, so
            // the next block sends them at its first frame (a lost note off would hang a note).
            // Not when the queue was emptied or replaced meanwhile (start, stop, all_off).
            if (!stored && !events.empty()) {
                std::lock_guard guard(s.queue_lock);
                if (s.queue_resets == resets) s.queue.insert(s.queue.begin(), events.begin(), events.end());
            }
        }
        if (s.generation.load() != g) return;
    }
}

}  // namespace tarsel::plugins
