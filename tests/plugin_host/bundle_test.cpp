// Finding, loading and listing bundles through the real dynamic loader, and class id text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host_objects.h"
#include "instrument_fixture.h"

namespace tarsel::host::testing {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// A path naming the module file itself comes back unchanged, and a bundle folder, with or without
// trailing separators, maps to Contents\x86_64-win\<name>.vst3 inside it. The name drops only a
// final ".vst3", so "My.Grand.vst3" gives "My.Grand", and a folder with no extension keeps its
// whole name. Forward slashes in the input stay as they are, and the added parts are joined with
// backslashes.
TEST(Bundle, ModulePathOfFilesAndFolders) {
    const std::string module = instrument_bundle() + "\\Contents\\x86_64-win\\TarselTestInstrument.vst3";
    EXPECT_EQ(module_path(module), module);
    EXPECT_EQ(module_path(instrument_bundle()), module);
    EXPECT_EQ(module_path(instrument_bundle() + "//"), module);
    EXPECT_EQ(module_path(instrument_bundle() + "\\"), module);
    EXPECT_EQ(module_path("C:\\Plugins\\Grand.vst3"), "C:\\Plugins\\Grand.vst3\\Contents\\x86_64-win\\Grand.vst3");
    EXPECT_EQ(module_path("C:\\x\\Grand"), "C:\\x\\Grand\\Contents\\x86_64-win\\Grand.vst3");
    EXPECT_EQ(module_path("C:/x/My.Grand.vst3/"), "C:/x/My.Grand.vst3\\Contents\\x86_64-win\\My.Grand.vst3");
}

// Each load failure puts a message in `error` rather than throwing: "load: " first, then the
// loader's error number in parentheses at the very end.
TEST(Bundle, LoadFailuresNameTheirCause) {
    std::string error;
    EXPECT_FALSE(load_bundle("C:\\nonexistent\\Nothing.vst3", error));
    EXPECT_EQ(error.rfind("load: ", 0), 0u);
    EXPECT_NE(error.find(" (os error 126)"), std::string::npos) << error;
    EXPECT_EQ(error.back(), ')') << error;

    // A real system library without the factory export.
    EXPECT_FALSE(load_bundle("C:\\windows\\system32\\version.dll", error));
    // A library that loads but lacks the factory export gives this exact text and no "load: "
    // prefix, so the two failures can be told apart.
    EXPECT_EQ(error, "no GetPluginFactory");
}

// The module of a bundle whose folder name is not ASCII is found and loaded by its wide
// path.
TEST(Bundle, WideCharacterBundlePathLoads) {
    // The folder and file names carry two-byte and three-byte UTF-8 characters, and the copied
    // module gets the bundle's own name, because module_path derives the module's name from the
    // folder.
    const fs::path folder = fs::temp_directory_path() / fs::path(u8"tarsel_flügel_é中");
    const fs::path bundle = folder / fs::path(u8"Flügel.vst3");
    fs::create_directories(bundle / "Contents" / "x86_64-win");
    fs::copy_file(fs::path(instrument_bundle()) / "Contents" / "x86_64-win" / "TarselTestInstrument.vst3",
                  bundle / "Contents" / "x86_64-win" / fs::path(u8"Flügel.vst3"), fs::copy_options::overwrite_existing);
    // The u8string bytes are copied unchanged into a std::string, so load_bundle is handed UTF-8
    // text and must widen it itself to reach the file.
    const std::u8string text = bundle.u8string();
    std::string error;
    auto loaded = load_bundle(std::string(text.begin(), text.end()), error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(list_classes(loaded->factory.get()).size(), 2u);
    unload_bundle(std::move(loaded));
}
#else
// On Linux the module is Contents/x86_64-linux/<name>.so, and "My.Grand.vst3/" loses both its
// trailing slash and only its last ".vst3".
TEST(Bundle, ModulePathOfFilesAndFolders) {
    const std::string so = instrument_bundle() + "/Contents/x86_64-linux/TarselTestInstrument.so";
    EXPECT_EQ(module_path(so), so);
    EXPECT_EQ(module_path(instrument_bundle()), so);
    EXPECT_EQ(module_path(instrument_bundle() + "//"), so);
    EXPECT_EQ(module_path("/x/Grand"), "/x/Grand/Contents/x86_64-linux/Grand.so");
    EXPECT_EQ(module_path("/x/My.Grand.vst3/"), "/x/My.Grand.vst3/Contents/x86_64-linux/My.Grand.so");
}

TEST(Bundle, LoadFailuresNameTheirCause) {
    std::string error;
    EXPECT_FALSE(load_bundle("/nonexistent/Nothing.vst3", error));
    EXPECT_EQ(error.rfind("load: ", 0), 0u);
    // The message names Nothing.so, so the folder was turned into its module path before the load
    // was tried.
    EXPECT_NE(error.find("Nothing.so"), std::string::npos) << error;

    // A real shared library without the factory export.
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    ASSERT_TRUE(fs::exists(libm));
    EXPECT_FALSE(load_bundle(libm, error));
    EXPECT_EQ(error, "no GetPluginFactory");
}
#endif

// CallLog collects the test instrument's calls while it is alive. The expected order shows that
// entry runs once on load, and that exit and then the final factory release run once on unload.
TEST(Bundle, EntryAndExitAreCalledOnceAroundTheFactory) {
    CallLog log;
    std::string error;
    auto bundle = load_bundle(instrument_bundle(), error);
    ASSERT_TRUE(bundle) << error;
    // The class list is read before unloading and still used afterwards, so its strings must not
    // point into the unloaded module.
    const auto classes = list_classes(bundle->factory.get());
    unload_bundle(std::move(bundle));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"module entry", "module exit", "factory release last"}));

    // The instrument and the effect; the controller class is not an instrument class.
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "Tarsel Test Instrument");
    // A class without its own vendor takes the factory's vendor from getFactoryInfo.
    EXPECT_EQ(classes[0].vendor, "Quenvale Test");  // the factory's, the class gives none
    EXPECT_EQ(classes[0].sub, "Instrument|Synth");
    EXPECT_EQ(class_id_to_hex(classes[0].cid), test_instrument::kind_hex(test_instrument::kInstrument));
    EXPECT_EQ(classes[1].name, "Tarsel Test Effect");
    EXPECT_EQ(classes[1].vendor, "Tarsel Effects");
    EXPECT_EQ(classes[1].sub, "Fx");
}

// A factory whose records the test writes, without IPluginFactory2.
class FakeFactory final : public HostObject<FakeFactory, vst3::IPluginFactory> {
public:
    // The test fills these records directly, and getClassInfo hands them back by index.
    std::vector<vst3::PClassInfo> classes;
    bool info_fails = false;
    vst3::tresult TARSEL_VST_CALL getFactoryInfo(vst3::PFactoryInfo* info) override {
        if (info_fails) return vst3::kResultFalse;
        std::strcpy(info->vendor, "Maker");
        return vst3::kResultOk;
    }
    // It reports one class more than it has, so list_classes must skip an index whose getClassInfo
    // fails instead of stopping or failing the whole list.
    vst3::int32 TARSEL_VST_CALL countClasses() override { return vst3::int32(classes.size()) + 1; }
    vst3::tresult TARSEL_VST_CALL getClassInfo(vst3::int32 i, vst3::PClassInfo* info) override {
        if (i >= vst3::int32(classes.size())) return vst3::kResultFalse;  // the extra index fails
        *info = classes[std::size_t(i)];
        return vst3::kResultOk;
    }
    vst3::tresult TARSEL_VST_CALL createInstance(vst3::FIDString, vst3::FIDString, void** obj) override {
        *obj = nullptr;
        return vst3::kResultFalse;
    }
};

// Three records are listed: the exact category, which is kept; "Audio Module ClassX", which is
// dropped because a prefix match is not enough; and a record whose 64-byte name has no terminator.
// That last name must be read only up to the field's size, giving 64 'n's. The invalid 0xFF byte
// in the first name becomes U+FFFD.
TEST(Bundle, ListingTakesOnlyTheExactCategoryAndRepairsText) {
    auto factory = Ref<FakeFactory>::adopt(new FakeFactory);
    vst3::PClassInfo exact{}, longer{}, full_name{};
    std::strcpy(exact.category, "Audio Module Class");
    std::strcpy(exact.name, "Bad\xff name");
    std::strcpy(longer.category, "Audio Module ClassX");
    std::memset(full_name.category, 0, 32);
    std::strcpy(full_name.category, "Audio Module Class");
    std::memset(full_name.name, 'n', 64);
    full_name.cid[0] = 7;
    factory->classes = {exact, longer, full_name};
    auto classes = list_classes(factory.get());
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "Bad\xEF\xBF\xBD name");
    EXPECT_EQ(classes[0].vendor, "Maker");
    EXPECT_EQ(classes[0].sub, "");
    EXPECT_EQ(classes[1].name, std::string(64, 'n'));
    EXPECT_EQ(classes[1].cid[0], 7);
    factory->info_fails = true;
    // When getFactoryInfo fails, the fallback vendor is empty rather than an error, and the class
    // is still listed.
    EXPECT_EQ(list_classes(factory.get()).at(0).vendor, "");
}

TEST(Bundle, ClassIdTextBothWays) {
    vst3::Uid seq{};
    // Bytes 0 to 14 hold their own index, and byte 15 is 0xAB, so that the last position shows
    // letters.
    for (int i = 0; i < 16; ++i) seq[std::size_t(i)] = std::uint8_t(i == 15 ? 0xAB : i);
    // Hex is written in uppercase, and parsing accepts either case. Text beyond the first 32
    // digits is ignored.
    EXPECT_EQ(class_id_to_hex(seq), "000102030405060708090A0B0C0D0EAB");
    EXPECT_EQ(parse_class_id("000102030405060708090a0b0c0d0eab"), seq);
    EXPECT_EQ(parse_class_id(class_id_to_hex(seq) + "FFFF"), seq);

    auto with = [](std::initializer_list<std::pair<int, int>> bytes) {
        vst3::Uid u{};
        for (auto [i, v] : bytes) u[std::size_t(i)] = std::uint8_t(v);
        return u;
    };
    struct Case {
        std::string text;
        vst3::Uid want;
    };
    // Byte i is parsed from its own two-character slice at offset 2i. A slice that doesn't parse,
    // or is cut short, gives 0 for that byte alone. For example, in the 31-character text, byte
    // 15's slice is the lone "1", so that byte stays 0. A leading "+" inside a slice is accepted,
    // so "+A" gives 10, but "A+" and "-1" give 0.
    const Case cases[] = {
        {"", {}},
        {"0102030405060708090A0B0C0D0E0F1", with({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8},
                                                 {8, 9}, {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}})},
        {"zz02", with({{1, 2}})},
        {"+A+f", with({{0, 10}, {1, 15}})},
        {"A+", {}},
        // "é" is two bytes: the slice of byte 0 ends inside it... and byte 1 starts inside it.
        {"a\xC3\xA9" "0102", with({{2, 0x10}})},
        {"-1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_class_id(c.text), c.want);
    }
}

}  // namespace
}  // namespace tarsel::host::testing
