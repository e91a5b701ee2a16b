// Random byte streams through the input path (device layer delivery into MidiIn's queue)
// and random commands through the output scheduler.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "midi_ports/midi_in.h"
#include "midi_ports/midi_schedule.h"

namespace {

using namespace tarsel;

struct CountingPort final : MidiOutputPort {
    std::vector<MidiBytes> written;
    MidiWrite write(const MidiBytes& bytes) override {
        written.push_back(bytes);
        return MidiWrite::ok;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input: each message is a length byte (0..7) and that many bytes.
    MidiInQueue queue;
    MidiMessageCallback append = [&](const std::uint8_t* b, std::size_t n) {
        check(n >= 1 && n <= 3 && b[0] >= 0x80 && !midi_message_ignored(b[0]));
        on_midi_message(queue, b, n);
    };
    std::size_t i = 0, messages = 0;
    while (i < size) {
        std::size_t n = std::min<std::size_t>(data[i] % 8, size - i - 1);
        ++i;
        deliver_midi_message(data + i, n, append);
        i += n;
        ++messages;
    }
    check(queue.rows.size() % 4 == 0 && queue.rows.size() / 4 <= messages);
    for (std::size_t r = 0; r < queue.rows.size(); r += 4) {
        double status = queue.rows[r + 1];
        check((status >= 0x80 && status <= 0xEF) || status == 0xF2 || status == 0xF3);
    }

    // Output: the same bytes read as commands: push (due step, 3 bytes), write due, silence.
    MidiSchedule schedule;
    CountingPort port;
    MidiSchedule::Clock::time_point now{};
    for (i = 0; i + 4 <= size; i += 4) {
        switch (data[i] % 4) {
            case 0:
            case 1:
                schedule.push(now + std::chrono::milliseconds(data[i] / 4),
                              {data[i + 1], std::uint8_t(data[i + 2] & 0x7F),
                               std::uint8_t(data[i + 3] & 0x7F)});
                break;
            case 2: {
                now += std::chrono::milliseconds(data[i + 1]);
                auto due = schedule.next_due();
                std::size_t before = port.written.size();
                schedule.write_due(port, [&] { return now; });
                check(!due || *due > now || port.written.size() > before);
                check(!schedule.next_due() || *schedule.next_due() > now);
                break;
            }
            default:
                schedule.silence(port);
                check(schedule.pending() == 0);
                port.written.clear();
                schedule.shutdown(port);
                check(port.written.size() == 2);  // nothing sounds after a silence
                break;
        }
    }
    return 0;
}
