// Live scheduling of a plug-in session: the event queue that scripts fill with delays in
// seconds after the play position, and the feeder thread that asks the host program for
// 512-frame blocks ahead of the play position and stores them in the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/session.h"

namespace tarsel::plugins {

inline constexpr std::uint64_t block_frames = 512;
// How far ahead of the play position the feeder keeps the ring (frames).
inline constexpr std::uint64_t look_ahead = 2048;
// Block requests whose replies may be owed at once, blocks the ring has moved past included:
// twice the look-ahead. Nothing more is posted while that many are owed.
inline constexpr std::size_t max_owed_blocks = 2 * look_ahead / block_frames;

// The larger of the stored rate and 8000 Hz.
float session_rate(PluginSession& session);
// The timeline frame `delay` seconds after the play position (negative or NaN: now;
// saturating at the largest 64-bit count).
std::uint64_t due_frame(PluginSession& session, double delay);

// Script calls; any thread.
std::int64_t queue_note_on(PluginSession& session, std::int64_t key, double vel, double delay);
void queue_note_off(PluginSession& session, std::int64_t note, std::int64_t key, double delay);
void queue_pedal(PluginSession& session, bool down, double delay);
void queue_all_off(PluginSession& session);
std::int64_t ready_frames(PluginSession& session);
// Seconds from queueing an event with delay 0 to its sound reaching the engine, at most.
double lead_seconds(PluginSession& session);

// Takes out of the queue the events due before `end` (kept in order) and sorts them for a
// block starting at `start`: by offset in the block, then note releases before presses (but
// never a note's own release before its press). Pedal changes keep their queue order among
// themselves.
std::vector<QueuedEvent> take_due(PluginSession& session, std::uint64_t start, std::uint64_t end);

// Body of the feeder thread of generation `g`; ends when the generation moves on, the
// session is dead, or the pipe fails. With replies owed and none for block_wait, it marks
// the session dead.
void feed_blocks(Channel<std::string>::Receiver audio, std::shared_ptr<PluginSession> session,
                 std::shared_ptr<Writer> writer, std::uint64_t g);

}  // namespace tarsel::plugins
