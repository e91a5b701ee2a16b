// The offline commands of the program. Each takes the command-line words (word 0 the
// program, word 1 the command) and gives the exit status; the usage and failure messages
// go to standard error.
#pragma once

#include <string>
#include <vector>

#include "bundle.h"
#include "private_out.h"

namespace tarsel::host {

using Words = std::vector<std::string>;

// Lists the instrument classes of each bundle as JSON lines on `out`. Always 0.
int scan_command(const Words& words, PrivateOut& out);
// Renders a notes file through one instrument into a WAV file: 0, 1 or 2.
int render_command(const Words& words);
// Renders the window of a job file's performance into a WAV file: 0, 1 or 2.
int video_command(const Words& words);

// One line of scan output: {"bundle","cid","name","sub","vendor"} or {"bundle","error"}.
std::string scan_class_line(const std::string& bundle, const InstrumentClass& c);
std::string scan_failure_line(const std::string& bundle, const std::string& error);

}  // namespace tarsel::host
