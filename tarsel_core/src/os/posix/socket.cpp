// Loopback TCP on POSIX: every socket close-on-exec from its making, sends with
// MSG_NOSIGNAL, and an accept that wakes every 5 ms to ask whether it is still wanted.
#include "os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/posix/fd.h"
#include "os/socket_address.h"

namespace tarsel::os {

namespace {

using detail::is_loopback;
using detail::loopback_address;

void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Connection::Connection(std::intptr_t handle) : handle_(handle) {}

Connection::~Connection() { posix::close_fd(fd_of(handle_)); }

std::ptrdiff_t Connection::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_of(handle_), data, size, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

bool Connection::write_all(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd_of(handle_), at, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Connection::write_all_until(const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const int fd = fd_of(handle_);
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        // Never blocks in send: the wait for room is the poll's, bounded by the deadline.
        ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) < 0 &&
            errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Connection::wait_readable(std::chrono::milliseconds limit) { return posix::wait_fd_readable(fd_of(handle_), limit); }

void Connection::close_write() { ::shutdown(fd_of(handle_), SHUT_WR); }

// The descriptor stays open until the object is dropped, so a thread still blocked in
// read never meets a reused descriptor.
void Connection::shutdown() { ::shutdown(fd_of(handle_), SHUT_RDWR); }

std::unique_ptr<Connection> Connection::connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<Connection>(fd);
    const sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) return nullptr;
        // An interrupted connect goes on by itself: wait for its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR) return nullptr;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) return nullptr;
    }
    set_no_delay(fd);
    return connection;
}

Listener::~Listener() { posix::close_fd(fd_of(handle_)); }

std::unique_ptr<Listener> Listener::bind_loopback() {
    // Non-blocking, so that a peer gone between poll and accept cannot block the accept.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    const sockaddr_in addr = loopback_address(0);
    sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        posix::close_fd(fd);
        return nullptr;
    }
    return std::make_unique<Listener>(fd, ntohs(bound.sin_port));
}

std::unique_ptr<Connection> Listener::accept(std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& still_wanted) {
    const int fd = fd_of(handle_);
    for (;;) {
        if (still_wanted && !still_wanted()) return nullptr;
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        // Accepted sockets block: accept4 does not pass the listener's O_NONBLOCK on.
        int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client >= 0) {
            if (!is_loopback(peer)) {
                posix::close_fd(client);
                continue;
            }
            set_no_delay(client);
            return std::make_unique<Connection>(client);
        }
        // Errors a peer causes (it reset before we took it, and the like) end only that peer.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
            errno != EPROTO && errno != EPERM && errno != ENETDOWN && errno != ENOPROTOOPT &&
            errno != EHOSTDOWN && errno != ENONET && errno != EHOSTUNREACH && errno != EOPNOTSUPP &&
            errno != ENETUNREACH) {
            return nullptr;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
        const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5));
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    }
}

}  // namespace tarsel::os
