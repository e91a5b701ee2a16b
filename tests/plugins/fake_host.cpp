// A stand-in for the host program in the bridge's tests: speaks the serve framing on its
// standard streams and answers scan and video runs, shaped by the environment variable
// TARSEL_FAKE_HOST (a word per behaviour) and logging what it receives to the file named by
// TARSEL_FAKE_HOST_LOG ("pid <id>", "O <json>", "B <frames> <count> <offset>:<kind>:<key>:<velocity>:<id>...",
// "S", "E", "T <payload>", "video <args...>", "job <text>").
//
// Serve behaviours (an "O" for the bundle "silent" is never answered): chatty (lines on standard
// error), mute_open (no reply to "O"), die_open
// (exits on "O"), refuse (refuses "O" and "E"), no_editor (refuses "E"), close (reports the
// window closed), deaf (never reads), deaf_after_open (stops reading after answering "O"),
// stubborn (ignores SIGTERM), linger (ignores "Q" for 30 s), crash (exits after 8 blocks), lag
// (the first block's reply 400 ms late), slow_b (every block's reply 40 ms late: slower than
// real time), hang (stops reading after answering 6 blocks, as a plug-in stuck in a block),
// short_b / long_b (replies of 100 / 600 frames and 3 stray bytes), twice (a second, stale "s"),
// mute_state (no reply to "S"), heir (not on Windows: leaves a process that holds its standard
// streams for 30 s, logged "heir <id>"). Video behaviours: slow (30 s between two progress
// lines), mute_video (30 s before the first), fail, bad_progress.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string mode() {
    const char* m = std::getenv("TARSEL_FAKE_HOST");
    return m ? m : "";
}
bool has(const std::string& word) { return (" " + mode() + " ").find(" " + word + " ") != std::string::npos; }

void log(const std::string& line) {
    if (const char* path = std::getenv("TARSEL_FAKE_HOST_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void send(char tag, const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out(reinterpret_cast<const char*>(&n), 4);
    write_all(1, out + tag + payload);
}

std::uint32_t u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

int serve() {
    log("pid " + std::to_string(::getpid()));
#if !defined(_WIN32)
    if (has("heir")) {
        const pid_t heir = ::fork();
        if (heir == 0) {
            ::sleep(30);
            std::_Exit(0);
        }
        if (heir > 0) log("heir " + std::to_string(heir));
    }
#endif
    if (has("stubborn")) std::signal(SIGTERM, SIG_IGN);
    const auto never_read = [] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    };
    if (has("deaf")) return never_read();
    if (has("chatty")) write_all(2, "hello from the host\nbad \xff byte\r\nlast");
    int blocks = 0;
    for (;;) {
        std::uint32_t n = 0;
        if (!read_all(0, &n, 4) || n == 0) return 0;
        std::string packet(n, '\0');
        if (!read_all(0, packet.data(), n)) return 0;
        const char tag = packet[0];
        const std::string payload = packet.substr(1);
        if (tag == 'O') {
            log("O " + payload);
            if (has("mute_open") || payload.find(R"("bundle":"silent")") != std::string::npos) continue;
            if (has("die_open")) return 4;
            send('o', has("refuse") ? R"({"error":"no such instrument"})" : R"({"name":"Fake","pedal":true})");
            if (has("close")) send('c', "");
            if (has("deaf_after_open")) return never_read();
        } else if (tag == 'B') {
            std::ostringstream line;
            const std::uint32_t frames = u32(payload, 0), count = u32(payload, 4);
            line << "B " << frames << " " << count;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::size_t at = 8 + 16 * i;
                float vel;
                std::memcpy(&vel, payload.data() + at + 8, 4);
                line << " " << u32(payload, at) << ":" << int(std::uint8_t(payload[at + 4])) << ":"
                     << (std::uint8_t(payload[at + 6]) | std::uint8_t(payload[at + 7]) << 8) << ":" << vel << ":"
                     << u32(payload, at + 12);
            }
            if (count > 0) log(line.str());
            ++blocks;
            if (has("crash") && blocks > 8) std::_Exit(3);
            if (has("lag") && blocks == 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (has("slow_b")) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            // Left channel: the block's number from 1; right: its first frame index.
            const std::uint32_t reply_frames = has("short_b") ? 100 : has("long_b") ? 600 : frames;
            std::string frames_out(8 * reply_frames + (reply_frames == frames ? 0 : 3), '\0');
            for (std::uint32_t i = 0; i < reply_frames; ++i) {
                const float l = float(blocks), r = float(i);
                std::memcpy(&frames_out[8 * i], &l, 4);
                std::memcpy(&frames_out[8 * i + 4], &r, 4);
            }
            send('b', frames_out);
            if (has("hang") && blocks == 6) return never_read();
        } else if (tag == 'S') {
            log("S");
            if (has("mute_state")) continue;
            // A stray reply of another tag first, and with "twice" a second, stale state.
            send('e', "{}");
            send('s', "state" + std::to_string(blocks > 0 ? 1 : 0));
            if (has("twice")) send('s', "stale");
        } else if (tag == 'T') {
            log("T " + payload);
            send('t', "");
        } else if (tag == 'E') {
            log("E");
            send('e', has("refuse") || has("no_editor") ? R"({"error":"no editor"})" : "{}");
        } else if (tag == 'Q') {
            if (has("linger")) {
                std::this_thread::sleep_for(std::chrono::seconds(30));
            }
            return 0;
        }
    }
}

// A JSON string's content: Windows paths bring backslashes.
std::string json_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

int scan(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const std::string bundle = json_escaped(word);
        if (word == "sleep") std::this_thread::sleep_for(std::chrono::seconds(30));
        if (word == "broken") {
            write_all(1, R"({"bundle":"broken","error":"cannot load"})" "\n");
            continue;
        }
        write_all(1, "{\"bundle\":\"" + bundle + R"(","cid":"AA","name":"Synth","sub":"Instrument|Synth","vendor":"V"})" "\r\n");
        write_all(1, "{\"bundle\":\"" + bundle + R"(","cid":"BB","name":"Echo","sub":"Fx","vendor":"V"})" "\n");
        write_all(1, "{\"bundle\":\"" + bundle + R"(","cid":"CC","name":"Odd","sub":7,"vendor":"V"})" "\n");
        write_all(1, "not json\n");
        write_all(1, "{\"bundle\":\"" + bundle + R"(","cid":"DD","name":"Keys","sub":"Instrument","vendor":5} x)" "\n");
        write_all(1, "{\"bundle\":\"" + bundle + R"(","cid":"EE","sub":"Instrument"})" "\n");
    }
    return 0;
}

int video(int argc, char** argv) {
    std::string line = "video";
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
    log(line);
    if (argc >= 4) {
        std::ifstream job(argv[3]);
        log("job " + std::string(std::istreambuf_iterator<char>(job), {}));
    }
    if (has("mute_video")) std::this_thread::sleep_for(std::chrono::seconds(30));
    write_all(2, "frames 44100\nframes\nsomething else\n");
    if (has("slow")) std::this_thread::sleep_for(std::chrono::seconds(30));
    write_all(2, has("bad_progress") ? "frames x\n" : "frames +48000 \n");
    return has("fail") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Bytes on the standard streams pass unchanged (the runtime starts them in text mode).
    for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
#endif
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve") return serve();
    if (command == "scan") return scan(argc, argv);
    if (command == "video") return video(argc, argv);
    return 2;
}
