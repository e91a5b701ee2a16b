#include "os/posix/fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tarsel::os::posix {

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r gives its text either in buffer or as a static string.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(code);
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

namespace {

// Blocks SIGPIPE on the calling thread for its lifetime. A SIGPIPE raised meanwhile stays
// pending for this thread; consume() takes it before the old mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        // One pending before we wrote is someone else's: it is left alone.
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void consume() {
        if (was_pending_) return;
        const timespec zero{};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

bool write_all_no_sigpipe(int fd, const void* data, std::size_t size) {
    if (fd < 0) return false;
    SigpipeBlock block;
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) block.consume();
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool wait_fd_readable(int fd, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready >= 0) return ready > 0;
        // Any other failure counts as ready: the read that follows reports it.
        if (errno != EINTR) return true;
    }
}

}  // namespace tarsel::os::posix
