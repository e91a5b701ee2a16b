// The offline commands of the program. Each takes the command-line words (word 0 the
// program, word 1 the command) and gives the exit status; the usage and failure messages
// go to standard error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bundle.h"
#include "instrument.h"
#include "private_out.h"

namespace tarsel::host {

using Words = std::vector<std::string>;

// Lists the instrument classes of each bundle as JSON lines on `out`. Always 0.
int scan_command(const Words& words, PrivateOut& out);
// Renders a notes file through one instrument into a WAV file: 0, 1 or 2.
int render_command(const Words& words);
// Renders the window of a job file's performance into a WAV file: 0, 1 or 2.
int video_command(const Words& words);

// The render loop of "render": `sound` (interleaved stereo, silent) filled in steps of 512
// frames from the sorted `events`, restart requests honoured before each step.
void render_steps(Instrument& instrument, const std::vector<TimedEvent>& events, std::span<float> sound);

// One line of scan output: {"bundle","cid","name","sub","vendor"} or {"bundle","error"}.
std::string scan_class_line(const std::string& bundle, const InstrumentClass& c);
std::string scan_failure_line(const std::string& bundle, const std::string& error);

}  // namespace tarsel::host
