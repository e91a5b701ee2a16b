// A private X server for the editor tests: Xvfb on a display number it picks itself
// (-displayfd), stopped by its process id when the guard goes, also when a test fails; and
// a test-side connection that finds, measures and closes top-level windows as a window
// manager would.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/streams.h"

namespace tarsel::host::testing {

class XServer {
public:
    XServer() {
        child_ = os::ChildProcess::spawn("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                                         {os::Stdio::null, os::Stdio::pipe, os::Stdio::null});
        if (!child_) return;
        child_->set_drop_grace(std::chrono::milliseconds(2000));
        out_ = child_->take_stdout();
        os::LineReader lines(*out_);
        if (const auto number = lines.next()) name_ = ":" + *number;
    }
    ~XServer() {
        if (display_) XCloseDisplay(display_);
        if (child_) child_->terminate();
    }
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

    Display* display() {
        if (!display_) {
            // A window that goes away while the test asks about it is not a failure of the
            // test program (Xlib's default handler would end it).
            XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
            display_ = XOpenDisplay(name_.c_str());
        }
        return display_;
    }

    // Top-level windows (children of the root) with their UTF-8 titles.
    std::vector<std::pair<Window, std::string>> top_windows() {
        Display* d = display();
        std::vector<std::pair<Window, std::string>> out;
        Window root_back, parent;
        Window* children = nullptr;
        unsigned count = 0;
        XSync(d, False);
        if (!XQueryTree(d, DefaultRootWindow(d), &root_back, &parent, &children, &count)) return out;
        for (unsigned i = 0; i < count; ++i) out.emplace_back(children[i], title(children[i]));
        if (children) XFree(children);
        return out;
    }

    // The one top-level window whose title is `title`, waiting up to 3 s for it to appear.
    std::optional<Window> wait_window(const std::string& title) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            for (const auto& [w, t] : top_windows())
                if (t == title) return w;
            if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int count_titled(const std::string& title) {
        int n = 0;
        for (const auto& [w, t] : top_windows()) n += t == title;
        return n;
    }

    std::pair<int, int> size(Window w) {
        XWindowAttributes a{};
        XSync(display(), False);
        XGetWindowAttributes(display(), w, &a);
        return {a.width, a.height};
    }

    bool mapped(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(display(), w, &a);
        return a.map_state == IsViewable;
    }

    // What a window manager sends when the user clicks the close button.
    void ask_to_close(Window w) {
        Display* d = display();
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }

private:
    std::string title(Window w) {
        Display* d = display();
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    std::unique_ptr<os::ChildProcess> child_;
    std::unique_ptr<os::InStream> out_;
    std::string name_;
    Display* display_ = nullptr;
};

// Points DISPLAY (inherited by the children the test starts) at `name` for its life.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& name) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayVariable() {
        if (old_) setenv("DISPLAY", old_->c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace tarsel::host::testing
