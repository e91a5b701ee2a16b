/*
 * Opens the plug-in's editor view in a native window (Win32 or X11) and drives it from the serve
 * main thread. show makes the view from an EditorSource's controller, checks the platform type,
 * sizes and creates the window, then attaches the view with a PlugFrame. The frame and the Open
 * record share one PendingSize: resizeView stores a requested size there and pump applies it
 * before dispatching window events and one pass of the frame's run loop. close takes everything
 * down in reverse order, and wait_limit caps the main loop's wait by the next run-loop timer.
 */
#include "editor.h"

#include <algorithm>
#include <cstdint>

#include "host_objects.h"
#include "instrument.h"
#include "ref.h"
#include "serve_protocol.h"
#include "vst3/view.h"

#if defined(_WIN32)
#include "win32_window.h"
#else
#include "x11_window.h"
#endif

namespace tarsel::host {

// Holds its own controller reference, so an editor can still open from it after the instrument it
// came from is gone.
struct EditorSource {
    Ref<vst3::IEditController> controller;
    std::string name;
};

void EditorSourceDeleter::operator()(EditorSource* source) const {
    delete source;
}

// No controller, no source; otherwise the controller reference and the name are copied into a new
// EditorSource.
EditorSourcePtr editor_source(Instrument& instrument) {
    if (!instrument.controller) return nullptr;
    return EditorSourcePtr(new EditorSource{instrument.controller, instrument.name});
}

namespace {

#if defined(_WIN32)
using EditorWindow = Win32Window;
constexpr const char* kPlatformType = vst3::kPlatformTypeHWND;
// The platform type hands the view the window handle.
void* parent_of(const EditorWindow& window) {
    return window.handle();
}
#else
using EditorWindow = X11Window;
constexpr const char* kPlatformType = vst3::kPlatformTypeX11EmbedWindowID;
// The platform type hands the view the window id itself in place of a pointer.
void* parent_of(const EditorWindow& window) {
    // The id is widened through uintptr_t so it fits the pointer-sized parameter without changing
    // its value.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window.id()));
}
#endif

constexpr int kMinWidth = 200;
constexpr int kMinHeight = 120;
// X11 sizes are 16-bit; a view asking for more gets this much (on Windows too).
constexpr std::int64_t kMaxSide = 16384;

// A length is clamped into [least, 16384]: a view reporting width 0 gets 200, and one asking for
// 20000 gets 16384.
int side(std::int64_t length, int least) {
    return static_cast<int>(std::clamp<std::int64_t>(length, least, kMaxSide));
}

}  // namespace

struct Editor::Open {
    Ref<vst3::IPlugView> view;
    Ref<PlugFrame> frame;
    std::shared_ptr<PendingSize> pending;
    std::unique_ptr<EditorWindow> window;
};

Editor::Editor() = default;

Editor::~Editor() {
    close();
}

bool Editor::is_open() const {
    return open_ != nullptr;
}

std::string Editor::show(const EditorSource* source) {
    // An open editor is only raised; `source` is then ignored and the reply is "{}".
    if (open_) {
        open_->window->show();
        return "{}";
    }
    if (source == nullptr || !source->controller) return error_reply("the plugin has no window");
    // createView's returned reference is adopted; a null view means the plug-in offers no editor.
    auto view = Ref<vst3::IPlugView>::adopt(source->controller->createView("editor"));
    if (!view) return error_reply("the plugin has no window");
    if (view->isPlatformTypeSupported(kPlatformType) != vst3::kResultOk)
        return error_reply("the plugin's window does not work on this system");
    vst3::ViewRect rect{0, 0, 0, 0};
    // The getSize result is not checked; if the view leaves the rect at zero, the window opens at
    // the minimum 200×120.
    view->getSize(&rect);
    const int width = side(std::int64_t{rect.right} - rect.left, kMinWidth);
    const int height = side(std::int64_t{rect.bottom} - rect.top, kMinHeight);

    auto open = std::make_unique<Open>();
    // The pending slot is shared: the frame's resizeView writes to it, and pump reads and clears
    // it.
    open->pending = std::make_shared<PendingSize>();
    open->frame = PlugFrame::make(open->pending);
    std::string error;
    open->window = EditorWindow::create(source->name + " - QuenvaleTarsel", width, height, &error);
    if (!open->window) return error_reply("no window");
    // The frame is set before attached, so a resize the view asks for during attach is already
    // recorded.
    view->setFrame(open->frame.get());
    if (view->attached(parent_of(*open->window), kPlatformType) != vst3::kResultOk) {
        // On a failed attach the frame is unhooked and its handlers cleared before the window goes
        // away; the view is released on return.
        view->setFrame(nullptr);
        open->frame->run_loop().clear();
        open->window.reset();
        return error_reply("the plugin's window would not open");
    }
    open->window->show();
    open->view = std::move(view);
    open_ = std::move(open);
    return "{}";
}

void Editor::close() {
    if (!open_) return;
    // open_ is emptied first, so is_open reads false during teardown and a second close does
    // nothing.
    std::unique_ptr<Open> open = std::move(open_);
    // The view is told it is removed and loses its frame while the window still exists; the window
    // is destroyed last.
    open->view->removed();
    open->view->setFrame(nullptr);
    open->view.reset();
    // Handlers and timers the view left registered hold references into the plug-in.
    open->frame->run_loop().clear();
    open->frame.reset();
    open->pending.reset();
    open->window.reset();
}

bool Editor::pump() {
    if (!open_) {
        EditorWindow::drain();
        return false;
    }
    // A pending size is taken and cleared at once, so each request is applied only once; here the
    // smallest side is 1, not the opening minimum.
    if (const auto size = std::exchange(open_->pending->size, std::nullopt))
        open_->window->set_client_size(side(size->first, 1), side(size->second, 1));
    const bool close_asked = open_->window->dispatch();
    // A zero wait handles only timers and handlers already due and never blocks the main loop.
    open_->frame->run_loop().run_once(0);
    if (!close_asked) return false;
    close();
    return true;
}

std::chrono::milliseconds Editor::wait_limit() const {
    constexpr int kPass = 8;
    if (!open_) return std::chrono::milliseconds(kPass);
    // A negative value means no timer is pending: a timer due in 3 ms gives 3, while none or one
    // due in 50 ms gives 8.
    const int next = open_->frame->run_loop().ms_to_next_timer();
    return std::chrono::milliseconds(next < 0 ? kPass : std::min(next, kPass));
}

}  // namespace tarsel::host
