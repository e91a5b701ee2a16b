#include "private_out.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "os/windows/win.h"
#else
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace tarsel::host {

#if defined(_WIN32)

// Straight to the descriptor's handle: the C runtime's descriptors 0 to 2 start in text
// mode, which would turn our bytes into something else.
bool write_fd_all(int fd, const void* data, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle, p, step, &n, nullptr) || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

PrivateOut PrivateOut::take_stdout() {
    std::fflush(stdout);
    int fd = -1;
    const HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // Not inheritable: plug-ins' children must not hold our caller's pipe open.
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        DuplicateHandle(process, out, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY | _O_WRONLY);
        if (fd < 0) CloseHandle(copy);
    }
    // The runtime's descriptor 1 (printf, std::cout) and the process's standard output
    // (WriteFile on GetStdHandle) both lead to standard error from here on. The handle is
    // set last: replacing descriptor 1 may set it on its own.
    ::_dup2(::_fileno(stderr), 1);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return PrivateOut(fd, true);
}

void PrivateOut::close() {
    std::lock_guard hold(lock_);
    if (owned_ && fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

// Head and payload in one write, so a reader woken by the head finds the payload with it.
bool PrivateOut::write_parts(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    std::vector<char> whole(a_size + b_size);
    if (a_size > 0) std::memcpy(whole.data(), a, a_size);
    if (b_size > 0) std::memcpy(whole.data() + a_size, b, b_size);
    return write_fd_all(fd_, whole.data(), whole.size());
}

#else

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

void PrivateOut::close() {
    std::lock_guard hold(lock_);
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

#endif

PrivateOut::~PrivateOut() {
    close();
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

}  // namespace tarsel::host
