// The editor window of a serve session on Windows: the test instrument's view in the
// program's Win32 window, found from this process by its class and title (Wine draws it on
// the private X server the test runs beside).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>

#include "program_child.h"
#include "test_instrument.h"
#include "test_view.h"

namespace tarsel::host::testing {
namespace {

const std::string kTitle = "Tarsel Test Instrument - QuenvaleTarsel";
constexpr wchar_t kClass[] = L"QuenvaleTarselPlugin";

std::wstring wide(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

// Top-level windows of the editor's class with this title.
int count_titled(const std::string& title) {
    struct Search {
        std::wstring title;
        int count = 0;
    } search{wide(title)};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t name[256] = {}, text[256] = {};
            GetClassNameW(window, name, 256);
            GetWindowTextW(window, text, 256);
            if (std::wstring(name) == kClass && std::wstring(text) == s->title) ++s->count;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.count;
}

std::optional<HWND> wait_window(const std::string& title) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (HWND w = FindWindowW(kClass, wide(title).c_str())) return w;
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::pair<int, int> client_size(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    return {r.right - r.left, r.bottom - r.top};
}

std::string open_test_instrument() {
    return R"({"bundle":")" + kTestBundle + R"(","cid":")" + test_instrument::kind_hex(test_instrument::kInstrument) + "\"}";
}

// The client area follows the view: at least 200 x 120, else exactly what it reports; a
// size the view asks for later (from its timer) is applied by the main loop. The window
// has a caption, system menu and minimize box, and no sizing border or maximize box.
TEST(Editor, SizesAndStyleFromTheView) {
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
        const auto w = wait_window(kTitle);
        ASSERT_TRUE(w) << c.view;
        EXPECT_TRUE(IsWindowVisible(*w));
        const LONG style = GetWindowLongW(*w, GWL_STYLE);
        EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME | WS_MAXIMIZEBOX), 0xCA0000);
        EXPECT_EQ(GetParent(*w), nullptr);
        EXPECT_EQ(client_size(*w), c.first) << c.view;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (client_size(*w) != c.later && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(client_size(*w), c.later) << c.view;
        s.send('Q');
        EXPECT_EQ(s.wait(), 0);
        EXPECT_EQ(count_titled(kTitle), 0);
    }
}

TEST(Editor, RaiseCloseAndReopen) {
    EnvVariable view(test_instrument::kViewVariable, "300x200");
    ServeChild s;
    s.send('O', open_test_instrument());
    ASSERT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    s.send('E');
    ASSERT_EQ(s.expect('e'), "{}");
    const auto w = wait_window(kTitle);
    ASSERT_TRUE(w);
    // The second "E" only raises the window.
    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_EQ(count_titled(kTitle), 1);
    // Blocks go on while the editor is open.
    s.send('B', block_request(256));
    EXPECT_EQ(s.expect('b').size(), 256u * 8);

    PostMessageW(*w, WM_CLOSE, 0, 0);
    PostMessageW(*w, WM_CLOSE, 0, 0);  // a second click before the window goes gives no second "c"
    EXPECT_EQ(s.expect('c'), "");
    s.send('S');  // the next reply is the state, not another "c"
    EXPECT_FALSE(s.expect('s').empty());
    EXPECT_EQ(count_titled(kTitle), 0);

    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_TRUE(wait_window(kTitle));
    // A new "O" closes the editor without a "c".
    s.send('O', open_test_instrument());
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    EXPECT_EQ(count_titled(kTitle), 0);
    s.send('E');
    EXPECT_EQ(s.expect('e'), "{}");
    EXPECT_TRUE(wait_window(kTitle));
    // The end of input closes it too, without a "c".
    s.close_input();
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}

TEST(Editor, FailuresAreReportedAndLeaveNoWindow) {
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
        s.send('E');  // before any "O"
        EXPECT_EQ(s.expect('e'), R"({"error":"the plugin has no window"})");
        s.send('O', open_test_instrument());
        ASSERT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
        s.send('E');
        EXPECT_EQ(s.expect('e'), c.reply);
        s.send('E');  // tried again from the start
        EXPECT_EQ(s.expect('e'), c.reply);
        EXPECT_EQ(count_titled(kTitle), 0);
        s.send('Q');
        EXPECT_EQ(s.wait(), 0);
    }
}

}  // namespace
}  // namespace tarsel::host::testing
