// MidiFile.parse of a 200 KB multi-track file (beside midicsv converting the same file as
// a whole process), and Hands.split of 10,000 notes: typical, one dense chord, notes that
// are never let go, and two dense chords in a row.
#include "music/hands.h"
#include "music/midi_file_class.h"
#include "music/midi_read.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so that posix_spawn can hand this process's environment on to midicsv.
extern char** environ;

namespace {

using tarsel::PackedBytes;

// Writes big-endian, most significant byte first, as MIDI chunk lengths need; for example 25004
// becomes 00 00 61 AC.
void put_u32(PackedBytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Builds a MIDI variable-length quantity: 7 bits per byte, most significant group first, with 0x80
// set on every byte but the last. For example 200 gives the groups 0x48 and 0x01, written as 0x81
// 0x48. The loop stops at four groups, which covers values below 2^28; the deltas written here
// stay under 230.
void put_vlq(PackedBytes& b, std::uint32_t v) {
    std::uint8_t g[4];
    int n = 0;
    do g[n++] = v & 0x7F; while ((v >>= 7) && n < 4);
    while (n > 1) b.push_back(static_cast<std::uint8_t>(g[--n] | 0x80));
    b.push_back(g[0]);
}

// Eight tracks of notes under running status with pedal, tempo and lyric events, about
// 200 KB in all.
PackedBytes make_file() {
    // A fixed seed, so every run parses the same bytes.
    std::mt19937 rng(7);
    // Header chunk: length 6, format 1, eight tracks, and a division of 0x01E0, which is 480 ticks
    // per quarter note.
    PackedBytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 8, 0x01, 0xE0};
    for (int track = 0; track < 8; ++track) {
        // Each track opens with a track-name meta event (FF 03) holding "Trk" and the track's
        // digit.
        PackedBytes data = {0x00, 0xFF, 0x03, 4, 'T', 'r', 'k', static_cast<std::uint8_t>('0' + track)};
        // Track 0 also gets a time-signature meta event (FF 58).
        if (track == 0) data.insert(data.end(), {0x00, 0xFF, 0x58, 4, 3, 2, 24, 8});
        // The last channel status written. A note on restates 0x90 only when something else came
        // before it, which gives running status.
        std::uint8_t status = 0;
        std::uint32_t pending = 0;
        // Each track grows until its data reaches 25,000 bytes, so eight tracks come to roughly
        // 200 KB.
        for (int i = 0; data.size() < 25000; ++i) {
            // Keys run from 36 to 95 plus the track number, at most 102, so they stay within 7
            // bits.
            const int key = 36 + static_cast<int>(rng() % 60) + track;
            put_vlq(data, pending + 60 + rng() % 120);
            if (status != 0x90) data.push_back(status = 0x90);
            data.insert(data.end(), {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(40 + rng() % 80)});
            put_vlq(data, 30 + rng() % 200);
            // The note off is a note on with velocity 0 under the same running status, so no
            // status byte is written.
            data.insert(data.end(), {static_cast<std::uint8_t>(key), 0});
            pending = 0;
            if (track == 0 && i % 16 == 0) {
                put_vlq(data, 0);
                // Sustain pedal (controller 64) on every 16th note, alternating down (127 when i
                // is a multiple of 32) and up. The status is set to 0xB0 so that the next note
                // must write 0x90 again.
                data.insert(data.end(), {0xB0, 64, static_cast<std::uint8_t>(i % 32 == 0 ? 127 : 0)});
                status = 0xB0;
                put_vlq(data, 0);
                // Tempo meta event (FF 51) with a 3-byte value whose middle byte is random.
                data.insert(data.end(), {0xFF, 0x51, 3, 0x07, static_cast<std::uint8_t>(rng()), 0x20});
            }
            if (track == 1 && i % 4 == 0) {
                put_vlq(data, 0);
                // Lyric meta event (FF 05): "la" followed by a newline on every 32nd note and a
                // space otherwise.
                data.insert(data.end(), {0xFF, 0x05, 3, 'l', 'a', static_cast<std::uint8_t>(i % 32 == 0 ? '\n' : ' ')});
            }
        }
        // End-of-track meta event.
        data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        // The chunk length counts only the track data, not the 8 bytes of "MTrk" and the length
        // itself.
        put_u32(file, static_cast<std::uint32_t>(data.size()));
        file.insert(file.end(), data.begin(), data.end());
    }
    return file;
}

const PackedBytes& test_file() {
    // Built once on the first call and shared by every benchmark that uses it.
    static const PackedBytes file = make_file();
    return file;
}

void BM_MidiFileParse(benchmark::State& state) {
    const PackedBytes& file = test_file();
    for (auto _ : state) benchmark::DoNotOptimize(tarsel::midi_file_parse(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["file_kb"] = static_cast<double>(file.size()) / 1000.0;
}
BENCHMARK(BM_MidiFileParse)->Unit(benchmark::kMillisecond);

// The reader alone, without building the Dictionary.
void BM_ReadMidiFile(benchmark::State& state) {
    const PackedBytes& file = test_file();
    for (auto _ : state) benchmark::DoNotOptimize(tarsel::read_midi_file(file));
}
BENCHMARK(BM_ReadMidiFile)->Unit(benchmark::kMillisecond);

// midicsv converting the same file, start to exit of the process, output discarded.
void BM_MidicsvProcess(benchmark::State& state) {
    const char* program = "/usr/bin/midicsv";
    if (!std::filesystem::exists(program)) {
        state.SkipWithError("skipped: midicsv is not installed");
        return;
    }
    // The process id in the name keeps concurrent runs from writing the same file.
    const auto path = std::filesystem::temp_directory_path() / ("tarsel_bench_" + std::to_string(getpid()) + ".mid");
    const PackedBytes& file = test_file();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string path_text = path.string();
    // Arguments: the input file, then /dev/null for output. The const_cast is needed because
    // posix_spawn takes char* const[].
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(path_text.c_str()), const_cast<char*>("/dev/null"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        // A spawn failure ends the loop. The child's exit status is not checked, only waited for.
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("midicsv would not start");
            break;
        }
        int status = 0;
        // Waiting for each child makes an iteration span the whole process lifetime and leaves no
        // zombies.
        waitpid(pid, &status, 0);
    }
    // Still reached after a spawn failure, because break only leaves the loop.
    std::filesystem::remove(path);
}
BENCHMARK(BM_MidicsvProcess)->Unit(benchmark::kMillisecond);

tarsel::ValueArray as_rows(const std::vector<tarsel::HandNote>& notes) {
    tarsel::ValueArray rows;
    // Each row holds start, end, key, then the fixed values 80, 0 and 0.
    for (const auto& n : notes) rows.push_back(tarsel::ValueArray{n.start, n.end, static_cast<std::int64_t>(n.key), 80, 0, 0});
    return rows;
}

// A two-hand piece: melody notes over left-hand chords, sorted by start.
std::vector<tarsel::HandNote> piece(std::size_t count) {
    std::mt19937 rng(11);
    std::vector<tarsel::HandNote> notes;
    double t = 0;
    while (notes.size() < count) {
        // A three-note chord (root, fifth, octave, held for 1.0 s, root 36 to 47) is added
        // whenever the count is a multiple of 8. Traced: at 0 the chord and a melody note give 4,
        // four more beats reach 8, and the next chord comes then. Each cycle is three chord notes
        // plus five melody notes.
        if (notes.size() % 8 == 0) {
            const double root = 36 + rng() % 12;
            for (double k : {root, root + 7, root + 12}) notes.push_back({t, t + 1.0, k});
        }
        // The melody note starts 2 ms after the beat, so the chord notes sort first. Melody keys
        // run from 64 to 87, one every 0.25 s.
        notes.push_back({t + 0.002, t + 0.3, static_cast<double>(64 + rng() % 24)});
        t += 0.25;
    }
    // Trims the overshoot when a chord pushes the count past the target.
    notes.resize(count);
    return notes;
}

void run_split(benchmark::State& state, const std::vector<tarsel::HandNote>& notes) {
    const tarsel::ValueArray rows = as_rows(notes);
    for (auto _ : state) benchmark::DoNotOptimize(tarsel::hands_split(rows));
    // Items are notes, so the rate reads as notes per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * notes.size()));
}

void BM_HandsSplitPiece(benchmark::State& state) { run_split(state, piece(10000)); }
BENCHMARK(BM_HandsSplitPiece)->Unit(benchmark::kMillisecond);

void BM_HandsSplitOneChord(benchmark::State& state) {
    std::vector<tarsel::HandNote> notes;
    // All 10,000 starts fall within the first 10 ms and every note is held to 5.0 s. Keys cycle
    // through 21 to 108, so each key repeats about 114 times.
    for (int i = 0; i < 10000; ++i) notes.push_back({i * 1e-6, 5.0, static_cast<double>(21 + i % 88)});
    run_split(state, notes);
}
BENCHMARK(BM_HandsSplitOneChord)->Unit(benchmark::kMillisecond);

void BM_HandsSplitNeverReleased(benchmark::State& state) {
    std::vector<tarsel::HandNote> notes = piece(10000);
    // With every end at 1e9, each note overlaps all the notes after it.
    for (auto& n : notes) n.end = 1e9;
    run_split(state, notes);
}
BENCHMARK(BM_HandsSplitNeverReleased)->Unit(benchmark::kMillisecond);

// The hardest shape: two chords of 5,000 notes in a row, every split of the second
// weighed against every split of the first.
void BM_HandsSplitTwoChords(benchmark::State& state) {
    std::vector<tarsel::HandNote> notes;
    for (int chord = 0; chord < 2; ++chord)
        for (int i = 0; i < 5000; ++i) notes.push_back({chord * 1.0, 10.0, static_cast<double>(21 + i % 88)});
    run_split(state, notes);
}
BENCHMARK(BM_HandsSplitTwoChords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
