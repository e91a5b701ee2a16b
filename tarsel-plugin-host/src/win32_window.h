// The editor's top-level window on Windows: a fixed-size window (caption, system menu and
// minimize box; no sizing border, no maximize box) whose client area a plug-in view fills
// as a child. Created, pumped and destroyed only by the serve main thread.
#pragma once

#include <memory>
#include <string>

namespace tarsel::host {

class Win32Window {
public:
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;
    ~Win32Window();  // destroys the window

    // A hidden window with the given title (UTF-8) and client size. Forgets an earlier
    // window's close request. Null, with the system's reason in `error`, when the window
    // cannot be made.
    static std::unique_ptr<Win32Window> create(const std::string& title, int width, int height, std::string* error);

    // The window handle (HWND), as the "HWND" platform type hands it to a view.
    void* handle() const { return window_; }

    // Shows the window and brings it to the foreground.
    void show();
    // Sets the client size; the position and z-order stay.
    void set_client_size(int width, int height);
    // Dispatches every waiting message of this thread, without waiting. True once the user
    // has asked to close the window (the window itself stays).
    bool dispatch();
    // Dispatches every waiting message of this thread; no window of ours is open.
    static void drain();

private:
    explicit Win32Window(void* window) : window_(window) {}
    void* window_;
};

}  // namespace tarsel::host
