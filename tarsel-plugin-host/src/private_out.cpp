#include "private_out.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tarsel::host {

bool write_fd_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

PrivateOut PrivateOut::take_stdout() {
    const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(2, 1);
    return PrivateOut(fd, true);
}

PrivateOut::~PrivateOut() {
    close();
}

void PrivateOut::close() {
    std::lock_guard hold(lock_);
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PrivateOut::write_text(std::string_view text) {
    std::lock_guard hold(lock_);
    return fd_ >= 0 && write_fd_all(fd_, text.data(), text.size());
}

bool PrivateOut::send_packet(char tag, std::span<const std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    const std::uint8_t head[5] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(tag)};
    std::lock_guard hold(lock_);
    return fd_ >= 0 && write_parts(head, sizeof head, payload.data(), payload.size());
}

// Head and payload in one system call where the pipe takes them, so a reader woken by the
// head finds the payload with it.
bool PrivateOut::write_parts(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    iovec parts[2] = {{const_cast<void*>(a), a_size}, {const_cast<void*>(b), b_size}};
    int first = 0;
    while (first < 2) {
        const ssize_t n = ::writev(fd_, parts + first, 2 - first);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto left = static_cast<std::size_t>(n);
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace tarsel::host
