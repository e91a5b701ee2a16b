#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace tarsel::host {
namespace {

// Opened on first use, so a session that never shows an editor needs no display.
Display*& display_slot() {
    static Display* d = nullptr;
    return d;
}

Display* display() {
    static Display* d = [] {
        // Plug-in editors may talk to the X server from threads of their own.
        XInitThreads();
        // Xlib's default handler ends the process on any protocol error (a window of the
        // plug-in's gone before we touch it, say); the session must go on.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return display_slot() = XOpenDisplay(nullptr);
    }();
    return d;
}

Atom atom(const char* name) {
    return XInternAtom(display(), name, False);
}

void set_fixed_size(Display* d, Window w, int width, int height) {
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    hints->flags = PMinSize | PMaxSize | PSize;
    hints->min_width = hints->max_width = hints->width = width;
    hints->min_height = hints->max_height = hints->height = height;
    XSetWMNormalHints(d, w, hints);
    XFree(hints);
}

}  // namespace

void X11Window::drain() {
    Display* d = display_slot();
    if (d == nullptr) return;
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
    }
}

int X11Window::connection_fd() {
    Display* d = display();
    return d == nullptr ? -1 : ConnectionNumber(d);
}

std::unique_ptr<X11Window> X11Window::create(const std::string& title, int width, int height, std::string* error) {
    Display* d = display();
    if (d == nullptr) {
        if (error) *error = "no display";
        return nullptr;
    }
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    attributes.background_pixel = BlackPixel(d, screen);
    const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWEventMask | CWBackPixel, &attributes);
    if (w == 0) {
        if (error) *error = "no window";
        return nullptr;
    }
    // The classic name for window managers that read only it, and the UTF-8 name.
    XStoreName(d, w, title.c_str());
    XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    Atom protocols[] = {atom("WM_DELETE_WINDOW")};
    XSetWMProtocols(d, w, protocols, 1);
    set_fixed_size(d, w, width, height);
    XFlush(d);
    return std::unique_ptr<X11Window>(new X11Window(w));
}

X11Window::~X11Window() {
    Display* d = display();
    XDestroyWindow(d, window_);
    XSync(d, False);
    // Events still queued for the window are of no use now.
    XEvent e;
    while (XCheckWindowEvent(d, window_, ~0L, &e)) {
    }
}

void X11Window::show() {
    Display* d = display();
    XMapRaised(d, window_);
    XFlush(d);
}

void X11Window::set_client_size(int width, int height) {
    Display* d = display();
    set_fixed_size(d, window_, width, height);
    XResizeWindow(d, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(d);
}

bool X11Window::dispatch() {
    Display* d = display();
    const Atom protocols = atom("WM_PROTOCOLS");
    const Atom delete_window = atom("WM_DELETE_WINDOW");
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.window == window_ && e.xclient.message_type == protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == delete_window) {
            close_requested_ = true;
        }
    }
    return close_requested_;
}

}  // namespace tarsel::host
