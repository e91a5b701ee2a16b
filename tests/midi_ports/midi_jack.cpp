#include "midi_ports/midi_jack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarsel::test {

using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv, const std::string& out_file) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (fd >= 0) dup2(fd, STDOUT_FILENO);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(fd >= 0 ? fd : null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() { stop(); }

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

bool Child::stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    // jackd takes up to several seconds to end when a client was slow.
    if (wait(20s) != -1 || pid_ <= 0) return true;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

namespace {

// A period of 1024 frames (21 ms) rather than a short one: on a loaded machine a client
// that misses its cycle loses that cycle's MIDI events, and long cycles are missed far
// less often.
Child* start_jackd(const std::string& name, const std::string& log) {
    return new Child({"jackd", "-r", "-n", name, "-d", "dummy", "-r", "48000", "-p", "1024"}, log);
}

bool jackd_ready() {
    Child probe({"jack_wait", "-w", "-t", "10"});
    return probe.wait(15s) == 0;
}

}  // namespace

JackServer::JackServer() {
    static std::atomic<int> count{0};
    name_ = "tarsel-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    log_ = "/tmp/" + name_ + ".log";
    server_ = start_jackd(name_, log_);
    ready_ = server_->started() && jackd_ready();
}

// Files a server leaves in /dev/shm when it did not clean up after itself.
static bool leftovers(const std::string& name) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        if (entry.path().filename().string().find("_" + name + "_") != std::string::npos)
            return true;
    }
    return false;
}

JackServer::~JackServer() {
    bool clean = server_->stop();
    if (!clean || leftovers(name_)) {
        // A server that did not clean up keeps its slot in JACK's registry of servers,
        // which has room for few; a server of the same name takes the slot over and frees
        // it on a clean exit.
        clean = false;
        delete server_;
        server_ = start_jackd(name_, log_ + ".again");
        if (server_->started()) jackd_ready();
        server_->stop();
    }
    if (clean && ready_) unlink(log_.c_str());
    delete server_;
    unsetenv("JACK_DEFAULT_SERVER");
}

std::string JackServer::unique(const std::string& stem) const {
    static std::atomic<int> count{0};
    return stem + std::to_string(getpid()) + "x" + std::to_string(count++);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
