// The editor's top-level window on X11: a fixed-size window (no resizing by the user) whose
// client area a plug-in view fills as an embedded child. One display connection per
// process, opened on first use and used only by the serve main thread.
#pragma once

#include <memory>
#include <string>

namespace tarsel::host {

class X11Window {
public:
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;
    ~X11Window();  // destroys the window

    // A hidden window with the given title (UTF-8) and client size. Null, with a reason in
    // `error`, when there is no display or the window cannot be made.
    static std::unique_ptr<X11Window> create(const std::string& title, int width, int height, std::string* error);

    // The window id, as the "X11EmbedWindowID" platform type hands it to a view.
    unsigned long id() const { return window_; }

    // Maps the window and asks for it to be raised and focused.
    void show();
    // Sets the client size (and the fixed-size hints that keep it).
    void set_client_size(int width, int height);
    // Takes every waiting event of the connection, without waiting. True once the window
    // manager has asked to close the window (the window itself stays).
    bool dispatch();
    // Takes and drops every waiting event of the connection, when there is one; no window
    // of ours is open.
    static void drain();
    // The display connection's descriptor, to wait on; -1 without a connection.
    static int connection_fd();

private:
    explicit X11Window(unsigned long window) : window_(window) {}
    unsigned long window_;
    bool close_requested_ = false;
};

}  // namespace tarsel::host
