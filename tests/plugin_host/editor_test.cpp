// The editor window of a serve session under a private X server: a real zam-plugins editor
// (OpenGL through Mesa's software renderer, driven by our run loop) and the test
// instrument's view.
#include <gtest/gtest.h>

#include <thread>

#include "program_child.h"
#include "test_instrument.h"
#include "test_view.h"
#include "x_server.h"

namespace tarsel::host::testing {
namespace {

const std::string kZamVerb = "/usr/lib/vst3/ZamVerb.vst3";
const std::string kZamVerbCid = "2046504473616C634252565A00000000";

TEST(Editor, RealPluginWindowRaiseCloseAndReopen) {
    XServer x;
    ASSERT_TRUE(x.ok());
    DisplayVariable display(x.name());
    // The graphics stack a zam-plugins editor draws with leaves allocations behind in
    // libraries it has unloaded by the exit, which no suppression can name; the leak check
    // of the program itself runs in the test instrument's editor tests.
    EnvVariable leaks("LSAN_OPTIONS", "detect_leaks=0");
    ServeChild s;
    s.send('O', R"({"bundle":")" + kZamVerb + R"(","cid":")" + kZamVerbCid + R"("})");
    ASSERT_EQ(s.expect('o'), R"({"name":"ZamVerb","pedal":false})");
    s.send('E');
    ASSERT_EQ(s.expect('e'), "{}");
    const std::string title = "ZamVerb - QuenvaleTarsel";
    const auto w = x.wait_window(title);
    ASSERT_TRUE(w);
    EXPECT_TRUE(x.mapped(*w));
    const auto [width, height] = x.size(*w);
    EXPECT_GE(width, 200);
    EXPECT_GE(height, 120);
    // The second "E" only raises the window.
    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_EQ(x.count_titled(title), 1);
    // Blocks go on while the editor is open.
    s.send('B', block_request(256));
    EXPECT_EQ(s.expect('b').size(), 256u * 8);

    x.ask_to_close(*w);
    x.ask_to_close(*w);  // a second click before the window goes gives no second "c"
    EXPECT_EQ(s.expect('c'), "");
    s.send('S');  // the next reply is the state, not another "c"
    EXPECT_FALSE(s.expect('s').empty());
    EXPECT_EQ(x.count_titled(title), 0);

    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_TRUE(x.wait_window(title));
    // A new "O" closes the editor without a "c".
    s.send('O', R"({"bundle":")" + kZamVerb + R"(","cid":")" + kZamVerbCid + R"("})");
    EXPECT_EQ(s.expect('o'), R"({"name":"ZamVerb","pedal":false})");
    EXPECT_EQ(x.count_titled(title), 0);
    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_TRUE(x.wait_window(title));
    // The end of input closes it too, without a "c".
    s.close_input();
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}


const std::string kTitle = "Tarsel Test Instrument - QuenvaleTarsel";

std::string open_test_instrument() {
    return R"({"bundle":")" + kTestBundle + R"(","cid":")" + test_instrument::kind_hex(test_instrument::kInstrument) + "\"}";
}

// The client area follows the view: at least 200 x 120, else exactly what it reports; a
// size the view asks for later (from its run-loop timer) is applied by the main loop.
TEST(Editor, SizesFromTheView) {
    XServer x;
    ASSERT_TRUE(x.ok());
    DisplayVariable display(x.name());
    struct Case {
        std::string view;
        std::pair<int, int> first, later;
    };
    const std::vector<Case> cases = {
        {"100x50", {200, 120}, {200, 120}},
        {"800x600", {800, 600}, {800, 600}},
        {"-5x-5 resize 640x480", {200, 120}, {640, 480}},
    };
    for (const Case& c : cases) {
        EnvVariable view(test_instrument::kViewVariable, c.view);
        ServeChild s;
        s.send('O', open_test_instrument());
        ASSERT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
        s.send('E');
        ASSERT_EQ(s.expect('e'), "{}");
        const auto w = x.wait_window(kTitle);
        ASSERT_TRUE(w) << c.view;
        EXPECT_EQ(x.size(*w), c.first) << c.view;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (x.size(*w) != c.later && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(x.size(*w), c.later) << c.view;
        s.send('Q');
        EXPECT_EQ(s.wait(), 0);
        EXPECT_EQ(x.count_titled(kTitle), 0);
    }
}

TEST(Editor, FailuresAreReportedAndLeaveNoWindow) {
    XServer x;
    ASSERT_TRUE(x.ok());
    DisplayVariable display(x.name());
    struct Case {
        std::optional<std::string> view;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {std::nullopt, R"({"error":"the plugin has no window"})"},
        {"300x200 refuse", R"({"error":"the plugin's window does not work on this system"})"},
        {"300x200 fail-attach", R"({"error":"the plugin's window would not open"})"},
    };
    for (const Case& c : cases) {
        std::optional<EnvVariable> view;
        if (c.view) view.emplace(test_instrument::kViewVariable, *c.view);
        ServeChild s;
        s.send('O', open_test_instrument());
        ASSERT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
        s.send('E');
        EXPECT_EQ(s.expect('e'), c.reply);
        s.send('E');  // tried again from the start
        EXPECT_EQ(s.expect('e'), c.reply);
        EXPECT_EQ(x.count_titled(kTitle), 0);
        s.send('Q');
        EXPECT_EQ(s.wait(), 0);
    }
}

// Without a display the window cannot be made.
TEST(Editor, NoDisplayGivesNoWindow) {
    EnvVariable display("DISPLAY", ":4095");
    EnvVariable view(test_instrument::kViewVariable, "300x200");
    ServeChild s;
    s.send('O', open_test_instrument());
    ASSERT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    s.send('E');
    EXPECT_EQ(s.expect('e'), R"({"error":"no window"})");
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}

}  // namespace
}  // namespace tarsel::host::testing
