// Loopback TCP between two threads of this process: late clients, deadlines, a caller that
// stops wanting the connection, and peers that go away.
#include "os/socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <set>

#include "os/windows/win.h"
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <string>
#include <thread>

using namespace tarsel::os;
using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(Loopback, LateClientBothDirectionsAndEndOfStream) {
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener);
    ASSERT_NE(listener->port(), 0);
    std::string client_got;
    std::thread client([&, port = listener->port()] {
        std::this_thread::sleep_for(50ms);
        auto c = Connection::connect_loopback(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->write_all("hello", 5));
        c->close_write();
        client_got = read_to_end(*c);
    });
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(server);
    EXPECT_EQ(read_to_end(*server), "hello") << "ends when the peer shuts its sending side";
    char byte;
    EXPECT_EQ(server->read(&byte, 1), 0) << "and stays ended";
    EXPECT_TRUE(server->write_all("back", 4));
    server->close_write();
    client.join();
    EXPECT_EQ(client_got, "back");
}

TEST(Loopback, AcceptGivesUpAtTheDeadlineOrWhenNoLongerWanted) {
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->accept(in(30ms)));
    EXPECT_FALSE(listener->accept(in(-10ms)));

    std::atomic<bool> wanted{true};
    std::atomic<int> asked{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(40ms);
        wanted = false;
    });
    EXPECT_FALSE(listener->accept(in(60s), [&] {
        ++asked;
        return wanted.load();
    }));
    stopper.join();
    EXPECT_GT(asked.load(), 1);

    // A connection waiting in the backlog is still taken after all that.
    auto c = Connection::connect_loopback(listener->port());
    ASSERT_TRUE(c);
    EXPECT_TRUE(listener->accept(in(10s)));
}

TEST(Loopback, PeerThatClosesMidSendFailsTheWrite) {
#ifndef _WIN32
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);
#endif
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener);
    auto client = Connection::connect_loopback(listener->port());
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(server->write_all("first", 5));
    client.reset();  // closed with data unread: the kernel resets the connection
    const std::string block(1 << 20, 'x');
    bool ok = true;
    for (int i = 0; i < 64 && ok; ++i) ok = server->write_all(block.data(), block.size());
    EXPECT_FALSE(ok);
#ifndef _WIN32
    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
#endif
}

TEST(Loopback, ShutdownWakesABlockedReader) {
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener);
    auto client = Connection::connect_loopback(listener->port());
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(client && server);
    std::atomic<std::ptrdiff_t> got{99};
    std::thread reader([&] {
        char byte;
        got = server->read(&byte, 1);
    });
    std::this_thread::sleep_for(20ms);
    server->shutdown();
    reader.join();
    EXPECT_LE(got.load(), 0);
    EXPECT_FALSE(server->write_all("x", 1));
}

#ifndef _WIN32
// Signals that interrupt the wait (a handler installed without SA_RESTART, as a host
// program may do) do not make a silent connection look readable: a reader that looks at a
// stop flag between waits would otherwise go into a read that blocks past the stop.
TEST(Loopback, InterruptedWaitIsNotReadable) {
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener);
    auto client = Connection::connect_loopback(listener->port());
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(client && server);

    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

    std::atomic<bool> waiting{true};
    std::atomic<int> answer{-1};
    std::chrono::steady_clock::duration took{};
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        answer = server->wait_readable(600ms) ? 1 : 0;
        took = std::chrono::steady_clock::now() - start;
        waiting = false;
    });
    // Signals all through the wait, so that some surely land inside it.
    const pthread_t target = waiter.native_handle();
    while (waiting) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(10ms);
    }
    waiter.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(answer.load(), 0);
    EXPECT_GE(took, 500ms);

    // Bytes that do come are still seen, signals or not.
    ASSERT_TRUE(client->write_all("x", 1));
    EXPECT_TRUE(server->wait_readable(10s));
}
#endif

TEST(Loopback, ConnectToAClosedPortFails) {
    std::uint16_t port;
    {
        auto listener = Listener::bind_loopback();
        ASSERT_TRUE(listener);
        port = listener->port();
    }
    EXPECT_FALSE(Connection::connect_loopback(port));
}

#ifdef _WIN32
// The values of this process's handles that a child started with inheritance on (as other
// code of the engine may start one, with no list of handles) would receive.
std::set<std::uintptr_t> inheritable_handles() {
    std::set<std::uintptr_t> found;
    for (std::uintptr_t value = 4; value < (1u << 16); value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0)
            found.insert(value);
    }
    return found;
}

TEST(Loopback, SocketsAreNotInheritable) {
    auto listener = Listener::bind_loopback();  // Winsock is started before the count
    ASSERT_TRUE(listener);
    const std::set<std::uintptr_t> before = inheritable_handles();
    auto other = Listener::bind_loopback();
    ASSERT_TRUE(other);
    auto client = Connection::connect_loopback(other->port());
    auto server = other->accept(in(10s));
    ASSERT_TRUE(client && server);
    EXPECT_EQ(inheritable_handles(), before);
}
#endif

}  // namespace
