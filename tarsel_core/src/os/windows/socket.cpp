// Loopback TCP on Windows (Winsock 2): Winsock started once per process, every socket made
// not inheritable from its making (so no child holds a connection open), and an accept that
// wakes every 5 ms to ask whether it is still wanted.
#include "os/socket.h"

// win.h includes a lean windows.h, which leaves the old winsock.h out for winsock2.h.
#include "os/windows/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "os/socket_address.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tarsel::os {

namespace {

using detail::is_loopback;
using detail::loopback_address;

// WSAStartup once, on first use, whichever thread gets there first (a function-local
// static is made once). Winsock stays started for the rest of the process.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

void close_socket(SOCKET s) {
    if (s != INVALID_SOCKET) ::closesocket(s);
}

// A TCP socket that no child inherits. Overlapped, so that a read blocked on one thread
// does not hold up a write on another.
SOCKET make_socket() {
    if (!winsock_ready()) return INVALID_SOCKET;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 know no WSA_FLAG_NO_HANDLE_INHERIT.
        s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

void set_no_delay(SOCKET s) {
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Errors a connecting peer causes (it reset or went away before we took it): they end only
// that peer, and the wait goes on.
bool peer_error(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET || code == WSAECONNABORTED ||
           code == WSAENETDOWN || code == WSAENETUNREACH || code == WSAEHOSTUNREACH || code == WSAEHOSTDOWN ||
           code == WSAETIMEDOUT;
}

}  // namespace

Connection::Connection(std::intptr_t handle) : handle_(handle) {}

Connection::~Connection() { close_socket(socket_of(handle_)); }

std::ptrdiff_t Connection::read(void* data, std::size_t size) {
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        const int n = ::recv(socket_of(handle_), static_cast<char*>(data), want, 0);
        if (n >= 0) return n;
        if (::WSAGetLastError() != WSAEINTR) return -1;
    }
}

bool Connection::write_all(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int n = ::send(socket_of(handle_), at, chunk, 0);
        if (n < 0) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return false;
        }
        if (n == 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Connection::write_all_until(const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const SOCKET s = socket_of(handle_);
    WSAEVENT done = ::WSACreateEvent();
    if (done == WSA_INVALID_EVENT) return false;
    const auto* at = static_cast<const char*>(data);
    bool ok = true;
    while (ok && size > 0) {
        // An overlapped send whose completion is waited for until the deadline; one still
        // pending then is cancelled, and its end waited for, before the buffer is let go.
        WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, 1 << 30)), const_cast<char*>(at)};
        WSAOVERLAPPED overlapped{};
        overlapped.hEvent = done;
        ::WSAResetEvent(done);
        DWORD sent = 0;
        if (::WSASend(s, &buffer, 1, &sent, 0, &overlapped, nullptr) != 0) {
            if (::WSAGetLastError() != WSA_IO_PENDING) {
                ok = false;
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const DWORD wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7FFFFFFF));
            if (::WSAWaitForMultipleEvents(1, &done, FALSE, wait, FALSE) != WSA_WAIT_EVENT_0) {
                CancelIoEx(reinterpret_cast<HANDLE>(s), &overlapped);
                ok = false;
            }
            DWORD flags = 0;
            if (!::WSAGetOverlappedResult(s, &overlapped, &sent, TRUE, &flags)) ok = false;
            if (!ok) break;
        }
        if (sent == 0) {
            ok = false;
            break;
        }
        at += sent;
        size -= sent;
    }
    ::WSACloseEvent(done);
    return ok;
}

bool Connection::wait_readable(std::chrono::milliseconds limit) {
    const SOCKET s = socket_of(handle_);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
    timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    return ::select(0, &readable, nullptr, nullptr, &wait) != 0;
}

void Connection::close_write() { ::shutdown(socket_of(handle_), SD_SEND); }

// The socket stays open until the object is dropped, so a thread still blocked in read
// never meets a reused handle. A receive already waiting is not ended by shutdown alone
// on every Windows version: its wait is cancelled too.
void Connection::shutdown() {
    const SOCKET s = socket_of(handle_);
    ::shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

std::unique_ptr<Connection> Connection::connect_loopback(std::uint16_t port) {
    const SOCKET s = make_socket();
    if (s == INVALID_SOCKET) return nullptr;
    auto connection = std::make_unique<Connection>(static_cast<std::intptr_t>(s));
    const sockaddr_in addr = loopback_address(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    set_no_delay(s);
    return connection;
}

Listener::~Listener() { close_socket(socket_of(handle_)); }

std::unique_ptr<Listener> Listener::bind_loopback() {
    const SOCKET s = make_socket();
    if (s == INVALID_SOCKET) return nullptr;
    // No other socket may bind the same port while we listen on it.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    const sockaddr_in addr = loopback_address(0);
    sockaddr_in bound;
    int length = sizeof bound;
    // Non-blocking, so that a peer gone between the wait and accept cannot block the accept.
    if (!set_blocking(s, false) || ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 128) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        close_socket(s);
        return nullptr;
    }
    return std::make_unique<Listener>(static_cast<std::intptr_t>(s), ntohs(bound.sin_port));
}

std::unique_ptr<Connection> Listener::accept(std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& still_wanted) {
    const SOCKET listening = socket_of(handle_);
    for (;;) {
        if (still_wanted && !still_wanted()) return nullptr;
        sockaddr_storage peer;
        int length = sizeof peer;
        const SOCKET client = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
        if (client != INVALID_SOCKET) {
            if (!is_loopback(peer)) {
                close_socket(client);
                continue;
            }
            // An accepted socket takes the listener's non-blocking mode: it must block.
            SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
            if (!set_blocking(client, true)) {
                close_socket(client);
                return nullptr;
            }
            set_no_delay(client);
            return std::make_unique<Connection>(static_cast<std::intptr_t>(client));
        }
        if (!peer_error(::WSAGetLastError())) return nullptr;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return nullptr;
        const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5));
        const auto us = std::chrono::ceil<std::chrono::microseconds>(step).count();
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listening, &readable);
        timeval wait{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
        ::select(0, &readable, nullptr, nullptr, &wait);
    }
}

}  // namespace tarsel::os
