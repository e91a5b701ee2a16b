/*
 * Stands in for the MIDI device layer: the constructor installs the object through
 * use_midi_devices and the destructor removes it, so a test creates one before any MidiIn or
 * MidiOut. Opening an input registers the address of its callback under the path; inject looks
 * that up and calls it with the mutex held. Writes, not-ready counts and open outputs share the
 * same mutex. Every write and every output close wakes changed_, which lets wait_for block until a
 * condition on that state holds.
 */
#include "midi_ports/midi_fake.h"

#include <algorithm>

namespace tarsel::test {

namespace {
// Compares whole records with their equality operator, so a record that matches only by name does
// not count as present.
bool has(const std::vector<MidiPortRecord>& ports, const MidiPortRecord& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}
}  // namespace

class FakeMidi::Input final : public MidiInputPort {
public:
    Input(FakeMidi& fake, std::string path, MidiMessageCallback on_message)
        : fake_(fake), path_(std::move(path)), on_message_(std::move(on_message)) {
        // The map holds the address of this object's own member, so it is valid only while the
        // Input lives. The destructor erases it under the same mutex, and inject holds that mutex
        // while calling, so closing waits for any delivery in progress.
        std::lock_guard lock(fake_.mutex_);
        fake_.open_inputs_[path_] = &on_message_;
        // Never decreases, so a test can tell a kept connection from one closed and opened again.
        ++fake_.input_opens_[path_];
    }
    ~Input() override {
        std::lock_guard lock(fake_.mutex_);
        fake_.open_inputs_.erase(path_);
    }

private:
    FakeMidi& fake_;
    std::string path_;
    MidiMessageCallback on_message_;
};

class FakeMidi::Output final : public MidiOutputPort {
public:
    Output(FakeMidi& fake, std::string path) : fake_(fake), path_(std::move(path)) {
        // Takes no lock because open_output holds mutex_ while it constructs this object.
        fake_.open_outputs_.insert(path_);
    }
    ~Output() override {
        {
            std::lock_guard lock(fake_.mutex_);
            // Erases one entry found by this port's path rather than every entry with that name.
            fake_.open_outputs_.erase(fake_.open_outputs_.find(path_));
        }
        // Wakes wait_for so conditions on the open-output count are checked again.
        fake_.changed_.notify_all();
    }
    MidiWrite write(const MidiBytes& bytes) override {
        // The time is read before the lock, so waiting for the mutex does not shift it.
        auto at = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(fake_.mutex_);
            // operator[] creates a zero counter for a path never set, so those writes succeed.
            // After not_ready("x", 2), the first two writes return not_ready and the third is
            // recorded.
            int& busy = fake_.not_ready_[path_];
            if (busy > 0) {
                --busy;
                return MidiWrite::not_ready;
            }
            // Writes answered not_ready leave no record.
            fake_.writes_.push_back({path_, bytes, at});
        }
        fake_.changed_.notify_all();
        return MidiWrite::ok;
    }

private:
    FakeMidi& fake_;
    std::string path_;
};

bool FakeMidi::inject(const std::string& path, std::vector<std::uint8_t> bytes) {
    // Held across the call, as a device layer keeps a port open while it delivers.
    std::lock_guard lock(mutex_);
    auto found = open_inputs_.find(path);
    if (found == open_inputs_.end()) return false;
    deliver_midi_message(bytes.data(), bytes.size(), *found->second);
    return true;
}

std::vector<std::string> FakeMidi::open_inputs() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& entry : open_inputs_) paths.push_back(entry.first);
    return paths;
}

int FakeMidi::input_opens(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Returns 0 for a path never opened, and also adds that path to the map.
    return input_opens_[path];
}

void FakeMidi::not_ready(const std::string& path, int count) {
    std::lock_guard lock(mutex_);
    // Replaces whatever count was left, rather than adding to it.
    not_ready_[path] = count;
}

std::vector<FakeWrite> FakeMidi::writes() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it without holding the lock.
    return writes_;
}

int FakeMidi::open_outputs() {
    std::lock_guard lock(mutex_);
    return int(open_outputs_.size());
}

bool FakeMidi::wait_for(const std::function<bool(const std::vector<FakeWrite>&, int)>& done,
                        std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock once at the start and after each wake-up. The result is
    // false when it still fails once the limit has passed.
    return changed_.wait_for(lock, limit,
                             [&] { return done(writes_, int(open_outputs_.size())); });
}

std::vector<MidiPortRecord> FakeMidi::input_ports() { return inputs; }
std::vector<MidiPortRecord> FakeMidi::output_ports() { return outputs; }

std::unique_ptr<MidiInputPort> FakeMidi::open_input(const MidiPortRecord& port,
                                                    MidiMessageCallback on_message) {
    // No lock is taken here because Input's constructor takes the mutex itself.
    if (!has(inputs, port) || refuse.count(port.path)) return nullptr;
    return std::make_unique<Input>(*this, port.path, std::move(on_message));
}

std::unique_ptr<MidiOutputPort> FakeMidi::open_output(const MidiPortRecord& port) {
    std::lock_guard lock(mutex_);
    // The open_outputs_ check makes a second open of a path that is already open fail.
    if (!has(outputs, port) || refuse.count(port.path) || open_outputs_.count(port.path))
        return nullptr;
    return std::make_unique<Output>(*this, port.path);
}

}  // namespace tarsel::test
