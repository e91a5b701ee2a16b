// The editor window of a serve session under a private X server: a real zam-plugins editor
// (OpenGL through Mesa's software renderer, driven by our run loop) and the test
// instrument's view.
#include <gtest/gtest.h>

#include "program_child.h"
#include "x_server.h"

namespace tarsel::host::testing {
namespace {

const std::string kZamVerb = "/usr/lib/vst3/ZamVerb.vst3";
const std::string kZamVerbCid = "2046504473616C634252565A00000000";

TEST(Editor, RealPluginWindowRaiseCloseAndReopen) {
    XServer x;
    ASSERT_TRUE(x.ok());
    DisplayVariable display(x.name());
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

}  // namespace
}  // namespace tarsel::host::testing
