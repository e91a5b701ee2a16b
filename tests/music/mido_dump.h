// Reads a MIDI file with an independent reader (python3 with mido) and gives back what a
// small script prints about it, for tests that hold our files against that reader.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarsel::test {

inline bool have_python3() { return std::filesystem::exists("/usr/bin/python3"); }

struct MidoDump {
    std::string text;
    bool ok = false;  // the script ran and exited with status 0
};

// The script prints "type ticks_per_beat tracks" and then walks every track with the
// message's absolute tick in `tick` and the message in `m`; `message_lines` is the body
// of that walk (python, indented by four spaces) and prints what the test compares.
inline MidoDump mido_dump(const std::vector<std::uint8_t>& file, const std::string& message_lines) {
    static std::atomic<int> serial{0};
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarsel_mido_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir);
    const auto midi_path = dir / "file.mid";
    const auto script_path = dir / "dump.py";
    std::ofstream(midi_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(script_path) << "import mido, sys\n"
                                  "f = mido.MidiFile(sys.argv[1])\n"
                                  "print(f.type, f.ticks_per_beat, len(f.tracks))\n"
                                  "for t in f.tracks:\n"
                                  "  tick = 0\n"
                                  "  for m in t:\n"
                                  "    tick += m.time\n"
                               << message_lines;
    MidoDump dump;
    const std::string command = "/usr/bin/python3 " + script_path.string() + " " + midi_path.string();
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) dump.text.append(buffer.data(), n);
        dump.ok = pclose(pipe) == 0;
    }
    std::filesystem::remove_all(dir);
    return dump;
}

}  // namespace tarsel::test
