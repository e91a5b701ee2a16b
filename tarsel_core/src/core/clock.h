// The one time base that MIDI input, microphone recordings and camera pictures share.
#pragma once

namespace tarsel {

// Seconds since the first call in the process, from a monotonic clock. Any thread;
// lock-free and allocation-free after the first call; never decreases.
double clock_now();

}  // namespace tarsel
