// The WinMM realisation of the MIDI-device layer: its word packing and text cutting on every
// platform, and on Windows the system layer itself as the machine offers it (Wine without a
// MIDI driver lists no ports; the opening cases then run on the ports there are, if any).
#include "os/windows/midi_winmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/midi.h"

#ifdef _WIN32
#include "os/windows/win.h"

#include <mmsystem.h>
#endif

namespace tarsel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WinMmWords, ShortMessagesPackStatusLowAndDataAbove) {
    const struct {
        MidiBytes bytes;
        std::uint32_t word;
    } cases[] = {
        {{0x90, 0x3C, 0x64}, 0x00643C90},
        {{0x80, 0x00, 0x00}, 0x00000080},
        {{0xC5, 0x7F, 0x00}, 0x00007FC5},
        {{0xFF, 0xFF, 0xFF}, 0x00FFFFFF},
        {{0x00, 0x01, 0x02}, 0x00020100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winmm::short_message(c.bytes), c.word) << std::hex << c.word;
        EXPECT_EQ(winmm::short_message_bytes(c.word), c.bytes) << std::hex << c.word;
    }
}

TEST(WinMmWords, IncomingWordsAreCutToTheirStatusAndFiltered) {
    const struct {
        std::uintptr_t word;
        std::optional<Bytes> delivered;
    } cases[] = {
        {0x00643C90, Bytes{0x90, 0x3C, 0x64}},
        {0x00003C9F, Bytes{0x9F, 0x3C, 0x00}},  // velocity 0 passes unchanged
        {0xAB643C90, Bytes{0x90, 0x3C, 0x64}},  // the top byte is no part of the message
        {0x000040E3, Bytes{0xE3, 0x40, 0x00}},
        {0x007F05C3, Bytes{0xC3, 0x05}},  // program change: two bytes whatever follows
        {0x000007D0, Bytes{0xD0, 0x07}},
        {0x000201F2, Bytes{0xF2, 0x01, 0x02}},  // song position pointer
        {0x000004F3, Bytes{0xF3, 0x04}},        // song select
        {0x000000F6, Bytes{0xF6}},              // one byte: the input side drops it later
        {0x000000F8, std::nullopt},             // timing clock
        {0x000000FE, std::nullopt},             // active sensing
        {0x000010F1, std::nullopt},             // time code quarter frame
        {0x00007EF0, std::nullopt},             // system exclusive
        {0x0000403C, std::nullopt},             // no status byte
        {0x00000000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        std::optional<Bytes> got;
        winmm::deliver_short_message(c.word, [&](const std::uint8_t* bytes, std::size_t size) {
            EXPECT_FALSE(got) << "delivered twice";
            got = Bytes(bytes, bytes + size);
        });
        EXPECT_EQ(got, c.delivered);
    }
}

TEST(WinMmWords, TextFieldsEndAtTheirFirstNulOrTheirSize) {
    const struct {
        std::u16string field;
        std::u16string text;
    } cases[] = {
        {std::u16string(u"Keys\0junk", 9), u"Keys"},
        {std::u16string(u"\0Keys", 5), u""},
        {u"Keys", u"Keys"},                      // full field, no NUL
        {std::u16string(32, u'x'), std::u16string(32, u'x')},
        {std::u16string(u"A\0B\0", 4), u"A"},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winmm::up_to_nul(c.field.data(), c.field.size()), c.text);
}

#ifdef _WIN32

// A callback that reports whether it is still held somewhere.
struct HeldCallback {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    MidiMessageCallback callback() {
        return [held = token](const std::uint8_t*, std::size_t) { (void)held; };
    }
    bool released() const { return token.use_count() == 1; }
};

TEST(WinMmDevices, ListingIsStableAndNamesAreTheProductNames) {
    MidiDevices& devices = system_midi_devices();
    std::vector<MidiPortRecord> inputs = devices.input_ports();
    std::vector<MidiPortRecord> outputs = devices.output_ports();
    EXPECT_LE(inputs.size(), midiInGetNumDevs());
    EXPECT_LE(outputs.size(), midiOutGetNumDevs());
    EXPECT_EQ(devices.input_ports(), inputs);
    EXPECT_EQ(devices.output_ports(), outputs);
    // A listed name is the device's product name as WinMM gives it.
    if (!inputs.empty()) {
        std::vector<std::string> names;
        for (UINT i = 0; i < midiInGetNumDevs(); ++i) {
            MIDIINCAPSW caps{};
            if (midiInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
                names.push_back(os::win::narrow(winmm::up_to_nul(caps.szPname, MAXPNAMELEN)));
        }
        for (const MidiPortRecord& port : inputs)
            EXPECT_NE(std::find(names.begin(), names.end(), port.name), names.end()) << port.name;
    }
}

TEST(WinMmDevices, PortsThatAreNotThereFailAndReleaseTheCallback) {
    MidiDevices& devices = system_midi_devices();
    std::vector<MidiPortRecord> missing = {
        {"no such port", "\\\\?\\no#such#device"},
        {"", ""},
    };
    // A listed name under another path is not the same port.
    for (const MidiPortRecord& port : devices.input_ports()) missing.push_back({port.name, port.path + "#gone"});
    for (const MidiPortRecord& port : devices.output_ports()) missing.push_back({port.name, port.path + "#gone"});
    for (const MidiPortRecord& port : missing) {
        SCOPED_TRACE(port.name + " " + port.path);
        HeldCallback held;
        EXPECT_EQ(devices.open_input(port, held.callback()), nullptr);
        EXPECT_TRUE(held.released());
        EXPECT_EQ(devices.open_output(port), nullptr);
    }
}

TEST(WinMmDevices, ListedPortsOpenCloseAndOpenAgain) {
    MidiDevices& devices = system_midi_devices();
    std::vector<MidiPortRecord> inputs = devices.input_ports();
    std::vector<MidiPortRecord> outputs = devices.output_ports();
    if (inputs.empty() && outputs.empty()) GTEST_SKIP() << "no MIDI devices here to open";
    for (const MidiPortRecord& port : inputs) {
        SCOPED_TRACE("input " + port.name);
        HeldCallback held;
        for (int round = 0; round < 2; ++round) {
            auto opened = devices.open_input(port, held.callback());
            ASSERT_NE(opened, nullptr);
            opened.reset();
            EXPECT_TRUE(held.released());
        }
    }
    for (const MidiPortRecord& port : outputs) {
        SCOPED_TRACE("output " + port.name);
        for (int round = 0; round < 2; ++round) {
            auto opened = devices.open_output(port);
            ASSERT_NE(opened, nullptr);
            // All notes off, then a three-byte system-exclusive message (a long message).
            EXPECT_EQ(opened->write({0xB0, 0x7B, 0x00}), MidiWrite::ok);
            EXPECT_EQ(opened->write({0xF0, 0x7D, 0xF7}), MidiWrite::ok);
        }
    }
}

#endif

}  // namespace
}  // namespace tarsel
