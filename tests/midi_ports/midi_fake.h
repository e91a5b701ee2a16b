// A scripted MIDI-device layer: ports with chosen names and paths, ports that refuse to
// open, outputs that answer "not ready", messages injected from any thread, and a record
// of every write with its time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/midi.h"

namespace tarsel::test {

struct FakeWrite {
    std::string path;
    MidiBytes bytes;
    std::chrono::steady_clock::time_point at;
};

class FakeMidi final : public MidiDevices {
public:
    FakeMidi() { use_midi_devices(this); }
    ~FakeMidi() override { use_midi_devices(nullptr); }

    std::vector<MidiPortRecord> inputs, outputs;
    std::set<std::string> refuse;  // paths whose open fails
    // Outputs open exclusively, as on Windows: opening one that is open fails.

    // Delivers raw bytes through the open input of `path` as a device thread would.
    // False when that port is not open.
    bool inject(const std::string& path, std::vector<std::uint8_t> bytes);
    // Paths of the open inputs, and how often each input path was opened in all.
    std::vector<std::string> open_inputs();
    int input_opens(const std::string& path);
    // The next `count` writes to `path` answer not ready.
    void not_ready(const std::string& path, int count);
    // Writes so far (every port, in order); output ports open now.
    std::vector<FakeWrite> writes();
    int open_outputs();
    // Waits up to `limit` until `done(writes, open outputs)` holds.
    bool wait_for(const std::function<bool(const std::vector<FakeWrite>&, int)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::vector<MidiPortRecord> input_ports() override;
    std::vector<MidiPortRecord> output_ports() override;
    std::unique_ptr<MidiInputPort> open_input(const MidiPortRecord& port,
                                              MidiMessageCallback on_message) override;
    std::unique_ptr<MidiOutputPort> open_output(const MidiPortRecord& port) override;

private:
    class Input;
    class Output;
    friend class Input;
    friend class Output;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, MidiMessageCallback*> open_inputs_;
    std::map<std::string, int> input_opens_;
    std::map<std::string, int> not_ready_;
    std::vector<FakeWrite> writes_;
    std::multiset<std::string> open_outputs_;
};

}  // namespace tarsel::test
