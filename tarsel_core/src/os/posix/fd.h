// Descriptor helpers shared by the POSIX realisations of the pipe and socket seams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tarsel::os::posix {

// The system's text for an errno value (thread-safe).
std::string error_text(int code);

// Closes `fd`, once; EINTR is not retried (Linux has closed the descriptor already).
void close_fd(int fd);

// Writes all bytes to a pipe or file descriptor with SIGPIPE blocked on this thread; a
// SIGPIPE raised by the write is consumed before the mask is restored, so a reader that
// went away gives false and never ends the process. The process-wide dispositions stay as
// they are.
bool write_all_no_sigpipe(int fd, const void* data, std::size_t size);

// Waits up to `limit` for `fd` to have bytes to read, its end, or an error (a read would
// not block then). A signal that interrupts the wait does not end it early: the wait goes
// on for the time left, so a caller that looks at a stop flag between waits is not sent
// into a read that blocks.
bool wait_fd_readable(int fd, std::chrono::milliseconds limit);

}  // namespace tarsel::os::posix
