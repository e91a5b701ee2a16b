// SoundSet, SetStream and SetPlayback as scripts and the engine meet them: through the real
// library in the stand-in engine, with a real SoundFont.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sound/voices/voice_fixtures.h"
#include "class_tables.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The tests need this SoundFont installed at this fixed path.
const char* const sound_font = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Returns the largest absolute sample over both channels, or 0 for no frames.
double peak(const std::vector<StereoFrame>& frames) {
    double p = 0.0;
    for (const StereoFrame& f : frames) p = std::max({p, std::fabs(double(f.left)), std::fabs(double(f.right))});
    return p;
}

class SoundSetClasses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    // Every test also fails if the engine recorded a function that the library asked for and the
    // engine did not know.
    void TearDown() override { EXPECT_THAT(engine.unknown_functions(), IsEmpty()); }

    // A SoundSet with the SoundFont's first preset loaded, and a playback of its stream.
    void open_and_play() {
        set = engine.create("SoundSet");
        ASSERT_TRUE(set);
        ASSERT_EQ(engine.call(set, "open", {sound_font, 0}).value, Value(""));
        stream = engine.call(set, "stream", {}).object;
        ASSERT_TRUE(stream);
        playback = engine.virtual_call(stream, "_instantiate_playback", {}).object;
        ASSERT_EQ(engine.class_of(playback), "SetPlayback");
    }

    std::vector<StereoFrame> mix(std::int64_t frames) { return mix_block(engine, playback, frames); }

    StandInEngine engine;
    Obj set, stream, playback;
};

TEST_F(SoundSetClasses, RegisteredAsTheScriptsSeeThem) {
    const RegisteredClass* cls = engine.find_class("SoundSet");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->parent, "RefCounted");
    EXPECT_EQ(cls->method_order, (std::vector<std::string>{"open", "presets", "size", "stream", "note_on", "note_off",
                                                           "all_off", "mix", "mixed", "stop_mix"}));
    // open is registered with flags 1, and every other method with flags 5.
    for (const auto& [name, m] : cls->methods) EXPECT_EQ(m.flags, name == "open" ? 1u : 5u) << name;

    struct Shape {
        const char* method;
        std::vector<std::string> params;
        std::vector<std::int32_t> types, metas;
        std::int32_t result, result_meta;  // -1: no result
    };
    // These are the expected parameter names, type codes and meta codes for each method, as the
    // engine's class table records them.
    const Shape shapes[] = {
        {"open", {"path", "preset"}, {4, 2}, {0, 4}, 4, 0},
        {"presets", {}, {}, {}, 34, 0},
        {"size", {}, {}, {}, 31, 0},
        {"stream", {}, {}, {}, 24, 0},
        {"note_on", {"key", "vel", "delay", "seed"}, {2, 3, 3, 2}, {4, 10, 10, 4}, 2, 4},
        {"note_off", {"note", "delay"}, {2, 3}, {4, 10}, -1, 0},
        {"all_off", {}, {}, {}, -1, 0},
        {"mix", {"notes", "seeds", "from", "length", "rate", "path"}, {33, 31, 3, 3, 3, 4}, {0, 0, 10, 10, 10, 0}, 1, 0},
        {"mixed", {}, {}, {}, 2, 4},
        {"stop_mix", {}, {}, {}, -1, 0},
    };
    for (const Shape& s : shapes) {
        const RegisteredMethod& m = cls->methods.at(s.method);
        EXPECT_EQ(m.params, s.params) << s.method;
        EXPECT_EQ(m.param_types, s.types) << s.method;
        EXPECT_EQ(m.param_metas, s.metas) << s.method;
        EXPECT_EQ(m.has_result, s.result >= 0) << s.method;
        if (s.result >= 0) {
            EXPECT_EQ(m.result_type, s.result) << s.method;
            EXPECT_EQ(m.result_meta, s.result_meta) << s.method;
        }
    }
    // The stream method's result is declared with the class SetStream.
    EXPECT_EQ(cls->methods.at("stream").result_class, "SetStream");

    // The audio classes are made only by the library.
    ASSERT_NE(engine.find_class("SetStream"), nullptr);
    EXPECT_EQ(engine.find_class("SetStream")->parent, "AudioStream");
    EXPECT_EQ(engine.find_class("SetPlayback")->parent, "AudioStreamPlayback");
    EXPECT_FALSE(engine.create("SetStream"));
    EXPECT_FALSE(engine.create("SetPlayback"));

    struct Lookup {
        const char* cls;
        const char* name;
        std::uint32_t hash;
        bool found;
    };
    // Each virtual is found only under its exact class, name and hash. The same name with a hash
    // one off, or looked up on the other class, is not found.
    const Lookup lookups[] = {
        {"SetStream", "_instantiate_playback", 0xB86659F7, true},
        {"SetStream", "_is_monophonic", 0x0232A5E1, true},
        {"SetStream", "_instantiate_playback", 0xB86659F8, false},
        {"SetStream", "_mix", 0x3730AA1B, false},
        {"SetPlayback", "_mix", 0x3730AA1B, true},
        {"SetPlayback", "_mix", 0x3730AA1A, false},
        {"SetPlayback", "_is_playing", 0x0232A5E1, true},
        {"SetPlayback", "_seek", 0x1647D661, true},
        {"SetPlayback", "_get_length", 0x67C0E66E, false},
    };
    for (const Lookup& l : lookups)
        EXPECT_EQ(engine.has_virtual(l.cls, l.name, l.hash), l.found) << l.cls << "." << l.name << " " << l.hash;
}

TEST_F(SoundSetClasses, OpensTheSoundFontAndPlaysANoteThroughTheEngine) {
    set = engine.create("SoundSet");
    ASSERT_TRUE(set);
    // Before any open, size is empty, note_on gives 0 instead of an id, a missing file gives the
    // error "open", and presets is empty.
    EXPECT_EQ(engine.call(set, "size", {}).value, Value(PackedInt64{}));
    EXPECT_EQ(engine.call(set, "note_on", {60, 0.8, 0.0, 1}).value, Value(std::int64_t{0}));
    EXPECT_EQ(engine.call(set, "open", {"/nonexistent/piano.sf2", 0}).value, Value("open"));
    EXPECT_EQ(engine.call(set, "presets", {}).value, Value(PackedStrings{}));

    ASSERT_EQ(engine.call(set, "open", {sound_font, 0}).value, Value(""));
    const PackedStrings presets = engine.call(set, "presets", {}).value.as<PackedStrings>();
    EXPECT_GE(presets.size(), 128u);
    // Reading size through ptrcall as well as call covers both call paths the engine uses.
    const PackedInt64 size = engine.ptrcall(set, "size", {}).value.as<PackedInt64>();
    ASSERT_EQ(size.size(), 2u);
    EXPECT_EQ(size[0], 1);
    EXPECT_GT(size[1], 0);

    stream = engine.call(set, "stream", {}).object;
    ASSERT_TRUE(stream);
    EXPECT_EQ(engine.class_of(stream), "SetStream");
    // Only the test's handle refers to the new stream, so its reference count is 1.
    EXPECT_EQ(engine.reference_count(stream), 1);
    EXPECT_EQ(engine.virtual_call(stream, "_get_stream_name", {}).value, Value("set"));
    EXPECT_EQ(engine.virtual_call(stream, "_get_length", {}).value, Value(0.0));
    EXPECT_EQ(engine.virtual_call(stream, "_is_monophonic", {}).value, Value(true));

    playback = engine.virtual_call(stream, "_instantiate_playback", {}).object;
    EXPECT_EQ(engine.class_of(playback), "SetPlayback");
    EXPECT_EQ(engine.reference_count(playback), 1);
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(false));
    // _start sets the playing flag, but the reported position stays 0.0.
    engine.virtual_call(playback, "_start", {Value(2.0)});
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(true));
    EXPECT_EQ(engine.virtual_call(playback, "_get_playback_position", {}).value, Value(0.0));
    EXPECT_EQ(engine.virtual_call(playback, "_get_loop_count", {}).value, Value(std::int64_t{0}));

    // The playback is silent before any note, and the first note gets id 1.
    EXPECT_EQ(peak(mix(512)), 0.0);
    EXPECT_EQ(engine.ptrcall(set, "note_on", {60, 0.8, 0.0, 1}).value, Value(std::int64_t{1}));
    const double sounding = peak(mix(4096));
    EXPECT_GT(sounding, 0.01);
    EXPECT_LE(sounding, 1.0);

    // No buffer, or no frames: nothing written.
    EXPECT_EQ(engine.virtual_call(playback, "_mix", {Arg(static_cast<StereoFrame*>(nullptr)), Value(1.0), Value(64)}).value,
              Value(std::int64_t{0}));

    engine.virtual_call(playback, "_stop", {});
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(false));
    EXPECT_GT(peak(mix(512)), 0.0);  // the flag does not gate rendering

    // The set and the stream may go while the playback plays on: the voices are shared.
    const int sets_freed = engine.frees("SoundSet");
    const int streams_freed = engine.frees("SetStream");
    set.reset();
    stream.reset();
    // Frees are counted per class, so each reset must free exactly one object.
    EXPECT_EQ(engine.frees("SoundSet"), sets_freed + 1);
    EXPECT_EQ(engine.frees("SetStream"), streams_freed + 1);
    EXPECT_GT(peak(mix(512)), 0.0);
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST_F(SoundSetClasses, NotesAreTimedAtTheEngineMixRate) {
    // At 8000 Hz, the rate used before any stream, the attack would come after 2000 frames.
    engine.mix_rate = 44100.0;
    open_and_play();
    EXPECT_EQ(engine.call(set, "note_on", {60, 1.0, 0.25, 0}).value, Value(std::int64_t{1}));
    const std::vector<StereoFrame> out = mix(16384);
    const auto first = std::find_if(out.begin(), out.end(), [](StereoFrame f) { return f.left != 0.0f || f.right != 0.0f; });
    ASSERT_NE(first, out.end());
    const auto at = first - out.begin();
    // 0.25 s at 44100 Hz is frame 11025, where 8000 Hz would give frame 2000. The first nonzero
    // frame may come up to 2205 frames (50 ms) earlier, but never later.
    EXPECT_GT(at, 11025 - 2205);
    EXPECT_LE(at, 11025);
}

TEST_F(SoundSetClasses, MixesWhileTheMainThreadPlaysNotes) {
    open_and_play();
    // The audio thread mixes from before the first note until after the last.
    std::atomic<bool> started{false}, notes_done{false};
    std::atomic<int> failed{0};
    double loudest = 0.0;
    std::thread audio([&] {
        std::vector<StereoFrame> block(256);
        // After the notes are done, the thread mixes 16 more blocks so the last notes are rendered
        // too.
        for (int tail = 0; tail < 16;) {
            CallOutcome r = engine.virtual_call(playback, "_mix", {Arg(block.data()), Value(1.0), Value(256)});
            // Every _mix call must succeed and report all 256 frames written.
            if (!r.ok() || r.value != Value(std::int64_t{256})) ++failed;
            loudest = std::max(loudest, peak(block));
            started = true;
            if (notes_done) ++tail;
        }
    });
    while (!started) std::this_thread::yield();
    std::int64_t last = 0;
    for (int i = 0; i < 300; ++i) {
        CallOutcome on = engine.call(set, "note_on", {48 + i % 24, 0.7, 0.0, i});
        // Ids must rise by exactly one per call, with no gap, while the audio thread is mixing.
        if (!on.ok() || on.value != Value(last + 1)) {
            ADD_FAILURE() << "note_on " << i << " failed or gave another id than " << last + 1;
            break;
        }
        last = on.value.as<std::int64_t>();
        if (i % 3 == 0) {
            // Every third note is released 10 ms later through ptrcall.
            EXPECT_TRUE(engine.ptrcall(set, "note_off", {Value(last), 0.01}).ok());
        }
    }
    notes_done = true;
    audio.join();
    EXPECT_TRUE(engine.call(set, "all_off", {}).ok());
    EXPECT_EQ(failed, 0);
    EXPECT_GT(loudest, 0.0);
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST_F(SoundSetClasses, RendersToAFileAndRefusesWrongArguments) {
    open_and_play();
    const test_support::TempDir dir;
    const std::string path = dir.path("mix.wav");
    const PackedFloat64 notes{0.0, 0.3, 60, 0.8, 0.1, 0.4, 64, 0.6};
    CallOutcome rendered =
        engine.call(set, "mix", {Value(notes), Value(PackedInt64{1, 2}), 0.0, 0.5, 22050.0, Value(path)});
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(rendered.value, Value(true));
    // After the render, mixed reports a positive count.
    EXPECT_GT(engine.call(set, "mixed", {}).value.as<std::int64_t>(), 0);
    const test_support::WavFile wav = test_support::read_wav(path);
    EXPECT_EQ(wav.rate(), 22050u);
    EXPECT_EQ(wav.channels(), 2);
    EXPECT_EQ(wav.samples<float>().size(), 2u * 11025u);
    EXPECT_TRUE(engine.call(set, "stop_mix", {}).ok());
    EXPECT_THAT(engine.errors(), IsEmpty());

    // Each call has a wrong argument list; the engine must refuse it and report an error that
    // names SoundSet.
    const std::vector<std::vector<Arg>> wrong = {
        {"sixty", 0.8, 0.0, 1},  // key not an int
        {60, 0.8, 0.0},          // seed missing
        {60, 0.8, 0.0, 1, 2},    // one too many
    };
    for (const auto& args : wrong) {
        engine.clear_errors();
        CallOutcome refused = engine.call(set, "note_on", args);
        EXPECT_FALSE(refused.ok());
        ASSERT_FALSE(engine.errors().empty());
        EXPECT_THAT(engine.errors().back(), HasSubstr("SoundSet"));
    }
    // None of the refused calls used up a note id.
    EXPECT_EQ(engine.call(set, "note_on", {60, 0.8, 0.0, 1}).value, Value(std::int64_t{1}));
}

}  // namespace
