// Loopback addresses, shared by the socket realisations.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tarsel::os::detail {

// An IPv4 address in 127/8, the IPv6 loopback, or an IPv4-mapped 127/8 address.
inline bool is_loopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, &addr, sizeof in4);
        return (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &addr, sizeof in6);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// 127.0.0.1 at `port` (0: any free port).
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace tarsel::os::detail
