// The project's own VST3 test instrument, built by the test build as a real bundle
// (TarselTestInstrument.vst3/Contents/x86_64-linux/TarselTestInstrument.so; on Windows
// Contents/x86_64-win/TarselTestInstrument.vst3) and loaded
// through the system's dynamic loader by the host's tests, the host program's tests and
// the bridge's tests.
//
// Classes. The factory lists three: the instrument ("Tarsel Test Instrument", category
// "Audio Module Class", sub "Instrument|Synth", vendor "Quenvale Test"), an effect
// ("Tarsel Test Effect", sub "Fx") and the instrument's controller ("Tarsel Test
// Controller", "Component Controller Class"). It also makes, by class id only (they are not
// listed), the variants below. Class ids are the bytes "TARSELTESTINST" followed by
// 0x00 and the variant number; kind_hex() gives the text form.
//
// Marks. Every note event is drawn into output bus 0 as one impulse at its sample offset:
//   note on:  channel 0 += 1 + pitch / 256, channel 1 += velocity
//   note off: channel 0 -= 1 + pitch / 256
// Every point of the sustain parameter (id kPedalParam, mapped to MIDI controller 64) adds
// 2 + value to channel 1 at the point's offset. Output bus 1 (when present) holds 0.25 in
// every sample. A mono bus carries only channel 0's marks.
//
// State. The component writes 12 bytes: "TTIS", the program (int32 LE) and its complement
// (int32 LE); setState checks all three and logs "ok" or "bad". The program follows points
// of parameter kProgramParam (value × 1000, rounded). The controller writes "TTIC" and
// the program it knows (from setComponentState or its own setState).
//
// Call log. When the environment variable TARSEL_TEST_INSTRUMENT_LOG names a file, every
// call of interest appends one line "<object> <call>[ <details>]": objects are "module",
// "factory", "component", "controller" and "single" (component and controller in one).
// initialize also logs "<object> context <address>" of the context it was given.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel::test_instrument {

inline constexpr const char* kLogVariable = "TARSEL_TEST_INSTRUMENT_LOG";
// When set, the module's entry prints this variable's value and a line feed to standard
// output, through the C runtime and (on Windows through the process's standard output
// handle, on Linux through descriptor 1) once more, as plug-ins that talk while loading do.
inline constexpr const char* kPrintVariable = "TARSEL_TEST_INSTRUMENT_PRINT";
// When set, the module's entry starts this command line as a child that inherits every
// handle or descriptor it can (Windows: CreateProcessW inheriting handles; Linux: sh -c),
// as plug-ins that start helper programs do, and logs "module spawned <process id>".
inline constexpr const char* kSpawnVariable = "TARSEL_TEST_INSTRUMENT_SPAWN";
// When set to a number of milliseconds, every process call sleeps that long first, as a
// plug-in that falls behind does.
inline constexpr const char* kSlowProcessVariable = "TARSEL_TEST_INSTRUMENT_PROCESS_MS";
inline constexpr const char* kBundleName = "TarselTestInstrument";

// Parameter ids.
inline constexpr std::uint32_t kPedalParam = 17;
inline constexpr std::uint32_t kProgramParam = 2;

enum Kind : std::uint8_t {
    kInstrument = 0,    // component + processor, separate controller class, connection points
    kEffect = 1,        // listed effect: stereo in, stereo out, no event input
    kController = 2,    // the separate controller class
    kSingle = 3,        // component, processor and controller in one object (also mapping, point)
    kFailInit = 4,      // initialize fails
    kNoProcessor = 5,   // answers no IAudioProcessor
    kNoOutput = 6,      // no audio output bus
    kFailSetup = 7,     // setupProcessing always fails
    kRestarts = 8,      // single object asking for kReloadComponent in every process call
    kMono = 9,          // one mono output bus that refuses stereo
    kFlakySetup = 10,   // single object whose second setupProcessing fails (others succeed)
    kTwoOutputs = 11,   // instrument with a second, stereo aux output bus
};

// The 16 class id bytes of `kind`.
inline std::string kind_bytes(Kind kind) {
    std::string id = "TARSELTESTINST";
    id.push_back('\0');
    id.push_back(char(kind));
    return id;
}

// The 32-character class id text of `kind`.
inline std::string kind_hex(Kind kind) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : kind_bytes(kind)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The impulse a note on (or, negated, a note off) of `pitch` leaves on channel 0.
inline float note_mark(int pitch) { return 1.0f + float(pitch) / 256.0f; }

}  // namespace tarsel::test_instrument
