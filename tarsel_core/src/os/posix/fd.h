// Descriptor helpers shared by the POSIX realisations of the pipe and socket seams.
#pragma once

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

}  // namespace tarsel::os::posix
