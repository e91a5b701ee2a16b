// The Windows command-line quoting; pure text, so it builds and is tested on every platform.
#include "os/process.h"

namespace tarsel::os {

namespace {

// The C runtime reads the program path up to the first space or tab outside quotes, and a
// quote there only toggles quoting (backslashes are plain). A path cannot hold a quote.
void append_program(std::string& line, const std::string& program) {
    if (!program.empty() && program.find_first_of(" \t") == std::string::npos) {
        line += program;
        return;
    }
    line += '"';
    line += program;
    line += '"';
}

// For the other arguments: backslashes are plain unless a quote follows them; then 2n
// backslashes give n and a quote, 2n+1 give n and a literal quote.
void append_argument(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote every backslash is doubled.
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
            append_program(line, args[0]);
        } else {
            line += ' ';
            append_argument(line, args[i]);
        }
    }
    return line;
}

}  // namespace tarsel::os
