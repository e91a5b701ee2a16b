// The state that live playback shares between the script thread (note_on, note_off,
// open) and the engine's audio thread (the playback's mix): one per SoundSet, shared by
// its streams and playbacks, every field behind the one mutex.
#pragma once

#include "sound/instrument.h"
#include "sound/voices.h"

#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarsel {

struct SoundState {
    SoundState() { voices.reserve(voice_limit); }

    std::mutex mutex;
    // Set when a call failed (threw) while holding the lock; stays set for good.
    bool broken = false;
    std::vector<SoundVoice> voices;  // oldest first; capacity for voice_limit, so no
                                     // allocation on the audio thread
    std::unordered_map<std::uint64_t, HeldNote> held;  // by note id
    std::shared_ptr<const SoundInstrument> instrument;
    std::uint64_t next_id = 0;  // last id given out
    std::uint64_t clock = 0;    // frames rendered by the audio thread
    float rate = 0.0f;          // engine mix rate from the last stream(); users take >= 8000
};

// Holds the state's lock for a scope and sets the broken mark when the scope is left by
// an exception.
class StateLock {
public:
    explicit StateLock(SoundState& state)
        : state_(state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~StateLock() {
        if (std::uncaught_exceptions() > exceptions_) {
            state_.broken = true;
        }
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    SoundState* operator->() const { return &state_; }
    SoundState& operator*() const { return state_; }

private:
    SoundState& state_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

}  // namespace tarsel
