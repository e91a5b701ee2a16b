/*
 * Starts and reaps helper processes for tests and runs a private jackd server for them. Child
 * forks and execs a program with stdout sent to a file or /dev/null, and it ties the child's life
 * to this process. wait polls for the exit and stop escalates from SIGTERM to SIGKILL. JackServer
 * gives each server a name unique to this process and exports it so that later clients and
 * children reach that server, then launches jackd on the dummy driver. It marks itself ready only
 * after a jack_wait probe succeeds. eventually polls a predicate, and dumped_events parses hex
 * bytes from a dump file.
 */
#include "lib/midi_jack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarsel::test {

using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv, const std::string& out_file) {
    std::vector<char*> args;
    // args borrows c_str pointers from argv, which stays alive until execvp runs in the child;
    // execvp needs the array to end in nullptr.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
    // The parent's pid is read before fork so that the child can tell whether its parent died
    // before prctl took effect.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // PR_SET_PDEATHSIG only covers a parent death after this call, so the getppid check
        // catches a parent that exited in the gap and ends the child with 127.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // If either open fails, the child keeps the descriptor it inherited for that stream.
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (fd >= 0) dup2(fd, STDOUT_FILENO);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        // Reached only if execvp fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
}

Child::~Child() { stop(); }

// Polls with WNOHANG every 5 ms until the deadline; the do-while polls once even with a zero
// limit. It returns the exit code, or -1 on timeout or death by signal. Once the child is reaped,
// pid_ becomes -1 and status_ is returned by every later call.
int Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

void Child::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // If wait reaped the child, pid_ is already -1; only a child still running after 5 s gets
    // SIGKILL and a blocking waitpid.
    if (wait(5s) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

JackServer::JackServer() {
    // Counts servers made in this process, so two servers in one test binary get different names,
    // e.g. "tarsel-1234-0" then "tarsel-1234-1".
    static std::atomic<int> count{0};
    name_ = "tarsel-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    // Overwriting the variable makes the probe below and any client started afterwards reach this
    // server.
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    server_ = new Child({"jackd", "-r", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "128"});
    if (!server_->started()) return;
    Child probe({"jack_wait", "-w", "-t", "10"});
    // ready_ is true only if the probe exits with status 0 within 15 s; a timeout or a signal
    // gives -1.
    ready_ = probe.wait(15s) == 0;
}

JackServer::~JackServer() {
    // Deleting the Child stops jackd through its destructor.
    delete server_;
    unsetenv("JACK_DEFAULT_SERVER");
}

// Uses its own counter, so names stay distinct across calls on any server in this process.
std::string JackServer::unique(const std::string& stem) const {
    static std::atomic<int> count{0};
    return stem + std::to_string(getpid()) + "x" + std::to_string(count++);
}

// done is tested before the deadline, so a predicate that is already true returns true without
// sleeping, and one final check runs after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// For each line with a colon, reads the words after it as two-digit lowercase hex bytes and stops
// at the first word that is not one; lines yielding no byte are skipped. Example: "3: 90 3c 7f"
// gives {144, 60, 127}.
std::vector<std::vector<int>> dumped_events(const std::string& dump_file) {
    std::vector<std::vector<int>> events;
    std::ifstream in(dump_file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        std::vector<int> bytes;
        std::string word;
        while (words >> word && word.size() == 2 &&
               word.find_first_not_of("0123456789abcdef") == std::string::npos)
            bytes.push_back(std::stoi(word, nullptr, 16));
        if (!bytes.empty()) events.push_back(bytes);
    }
    return events;
}

}  // namespace tarsel::test
