// Loopback TCP: listeners on 127.0.0.1 with a port the system picks, and connections to
// them. Only the loopback address: nothing listens where another machine could reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "os/streams.h"

namespace tarsel::os {

// A connected stream. Reads and writes may run on two threads at once; writes never raise
// SIGPIPE. Closed when dropped.
class Connection : public InStream, public OutStream {
public:
    ~Connection() override;
    std::ptrdiff_t read(void* data, std::size_t size) override;
    bool write_all(const void* data, std::size_t size) override;
    // As write_all, but gives up (false) once `deadline` passes with bytes still unsent; the
    // connection is then in an unknown state and only fit to be closed. A send that accepts
    // no byte fails too.
    bool write_all_until(const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // A signal that interrupts the wait does not end it early.
    bool wait_readable(std::chrono::milliseconds limit) override;
    void close_write() override;  // shuts the sending side down
    // Shuts both directions down, waking a reader blocked on another thread.
    void shutdown();
    // Connects to 127.0.0.1:`port`, TCP no-delay on. Null on failure.
    static std::unique_ptr<Connection> connect_loopback(std::uint16_t port);

    explicit Connection(std::intptr_t handle);

private:
    std::intptr_t handle_;
};

class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Bound to 127.0.0.1 port 0, listening with a backlog of 128. Null on failure.
    static std::unique_ptr<Listener> bind_loopback();
    std::uint16_t port() const { return port_; }

    // Waits for a connection from a loopback peer (127.x.x.x or ::1) until `deadline`
    // passes or `still_wanted` answers false (asked about every 5 ms). Other peers are
    // closed and the wait goes on. The connection is blocking with TCP no-delay on.
    // Nothing when the wait gives up or accepting fails.
    std::unique_ptr<Connection> accept(std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool()>& still_wanted = {});

    explicit Listener(std::intptr_t handle, std::uint16_t port) : handle_(handle), port_(port) {}

private:
    std::intptr_t handle_;
    std::uint16_t port_;
};

}  // namespace tarsel::os
