// Reads arbitrary bytes as a MIDI file; whatever notes come out are written and read back,
// and every one of them must return.
#include "music/midi_file_class.h"
#include "music/midi_read.h"
#include "music/midi_write.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel;
    const std::span<const std::uint8_t> bytes(data, size);
    const MidiReadResult first = read_midi_file(bytes);
    const auto* d = std::get_if<MidiFileData>(&first);
    // The Dictionary form only copies the record; long timelines (up to 200,000 beats and
    // quarters) would spend the run's time there.
    if (!d || d->beats.size() + d->quarters.size() < 4000) (void)midi_file_parse(PackedBytes(bytes.begin(), bytes.end()));
    if (!d) return 0;
    std::vector<double> rows, pedals;
    for (const NoteRow& n : d->notes) rows.insert(rows.end(), {n.start, n.end, double(n.key), double(n.velocity), double(n.hand)});
    for (const PedalRow& p : d->pedals) pedals.insert(pedals.end(), {p.down, p.up});
    const MidiReadResult again = read_midi_file(write_performance_midi(rows, pedals, {}));
    const auto* back = std::get_if<MidiFileData>(&again);
    if (!back || back->notes.size() != d->notes.size()) std::abort();
    return 0;
}
