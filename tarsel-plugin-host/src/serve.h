// The "serve" session: requests read from standard input by a reader thread, which answers
// "B" itself; every other request, the editor window's messages and the instrument's
// restart requests are handled on the calling (main) thread. Ends on "Q", the end of the
// input, a read error or a packet length outside 1..2^30.
#pragma once

#include <chrono>
#include <memory>

#include "private_out.h"

namespace tarsel::host {

// How long "S" and "T" try for the instrument, which a block being rendered holds, before
// they answer without it.
inline constexpr std::chrono::milliseconds kInstrumentWait{5000};

// Runs one session; the caller exits with status 0 afterwards without waiting for the
// reader thread (it may still be blocked reading). `in_fd` is normally 0; `instrument_wait`
// is kInstrumentWait but for tests.
void serve_loop(std::shared_ptr<PrivateOut> out, int in_fd = 0,
                std::chrono::milliseconds instrument_wait = kInstrumentWait);

}  // namespace tarsel::host
