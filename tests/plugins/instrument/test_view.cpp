/*
 * Reads the view variable's text into settings, then reports that size and accepts only the one
 * platform type of this build. Once attached, the view runs a 10 ms timer whose first tick asks
 * the frame for the pending resize size, just once. On Linux the timer comes from the frame's run
 * loop, so setFrame has to be called before attached; on Windows it is a thread timer that reaches
 * the view through one static pointer. removed stops the timer and lets go of the run loop. The
 * view is reference counted, starts at one reference and deletes itself when the count reaches
 * zero.
 */
#include "test_view.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tarsel::test_instrument {
namespace {

using namespace vst3;
using linux_ui::IRunLoop;
using linux_ui::ITimerHandler;

// The window system this view embeds in. Its timer runs on the editor's thread: from the
// frame's run loop on Linux, as a thread timer of the window messages on Windows.
#if defined(_WIN32)
constexpr const char* kOurPlatformType = kPlatformTypeHWND;
#else
constexpr const char* kOurPlatformType = kPlatformTypeX11EmbedWindowID;
#endif

struct Settings {
    int width = 0, height = 0;
    bool refuse = false, fail_attach = false;
    int resize_width = -1, resize_height = -1;
};

bool read_size(const std::string& word, int& w, int& h) {
    return std::sscanf(word.c_str(), "%dx%d", &w, &h) == 2;
}

// The first word is the size, and one that does not parse leaves it at 0x0. For example, "300x200
// resize 640x480" gives width 300, height 200 and resize 640x480. A trailing "resize" with no word
// after it is ignored.
Settings settings(const char* text) {
    Settings s;
    std::istringstream in(text);
    std::string word;
    in >> word;
    read_size(word, s.width, s.height);
    while (in >> word) {
        if (word == "refuse") s.refuse = true;
        if (word == "fail-attach") s.fail_attach = true;
        if (word == "resize" && in >> word) read_size(word, s.resize_width, s.resize_height);
    }
    return s;
}

class View final : public IPlugView, public ITimerHandler {
public:
    explicit View(Settings s) : s_(s) {}

    tresult TARSEL_VST_CALL queryInterface(const TUID iid, void** obj) override {
        if (uid_equals(iid, FUnknown::iid) || uid_equals(iid, IPlugView::iid)) {
            *obj = static_cast<IPlugView*>(this);
        } else if (uid_equals(iid, ITimerHandler::iid)) {
            *obj = static_cast<ITimerHandler*>(this);
        } else {
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    uint32 TARSEL_VST_CALL addRef() override { return refs_.fetch_add(1) + 1; }
    uint32 TARSEL_VST_CALL release() override {
        const uint32 left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    tresult TARSEL_VST_CALL isPlatformTypeSupported(FIDString type) override {
        // A null type or any other type gives kResultFalse, and so does every type when "refuse"
        // is set.
        return !s_.refuse && type && std::strcmp(type, kOurPlatformType) == 0 ? kResultOk : kResultFalse;
    }
    tresult TARSEL_VST_CALL attached(void* parent, FIDString) override {
        if (s_.fail_attach || parent == nullptr) return kResultFalse;
#if defined(_WIN32)
        timer_view() = this;
        // With no window and an id of 0, SetTimer returns a fresh id. A lambda that captures
        // nothing cannot carry `this`, hence the static pointer.
        timer_ = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {
            if (timer_view()) timer_view()->onTimer();
        });
#else
        // A successful queryInterface leaves a reference in run_loop_, which removed releases.
        if (frame_ && frame_->queryInterface(uid_arg(IRunLoop::iid), reinterpret_cast<void**>(&run_loop_)) == kResultOk)
            run_loop_->registerTimer(this, 10);
#endif
        return kResultOk;
    }
    tresult TARSEL_VST_CALL removed() override {
#if defined(_WIN32)
        if (timer_ != 0) KillTimer(nullptr, timer_);
        timer_ = 0;
        if (timer_view() == this) timer_view() = nullptr;
#endif
        if (run_loop_) {
            run_loop_->unregisterTimer(this);
            run_loop_->release();
            run_loop_ = nullptr;
        }
        return kResultOk;
    }
    tresult TARSEL_VST_CALL onWheel(float) override { return kResultFalse; }
    tresult TARSEL_VST_CALL onKeyDown(char16, int16, int16) override { return kResultFalse; }
    tresult TARSEL_VST_CALL onKeyUp(char16, int16, int16) override { return kResultFalse; }
    tresult TARSEL_VST_CALL getSize(ViewRect* size) override {
        if (!size) return kInvalidArgument;
        *size = {10, 20, 10 + s_.width, 20 + s_.height};
        return kResultOk;
    }
    tresult TARSEL_VST_CALL onSize(ViewRect* size) override {
        if (!size) return kInvalidArgument;
        // The new extent is kept, so later getSize calls report it.
        s_.width = size->right - size->left;
        s_.height = size->bottom - size->top;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL onFocus(TBool) override { return kResultOk; }
    tresult TARSEL_VST_CALL setFrame(IPlugFrame* frame) override {
        frame_ = frame;
        return kResultOk;
    }
    tresult TARSEL_VST_CALL canResize() override { return kResultFalse; }
    tresult TARSEL_VST_CALL checkSizeConstraint(ViewRect*) override { return kResultOk; }

    void TARSEL_VST_CALL onTimer() override {
        // A negative resize_width means no resize is pending. Clearing it before resizeView keeps
        // the request to one, even if resizeView calls back into the view.
        if (s_.resize_width < 0 || !frame_) return;
        ViewRect want{0, 0, s_.resize_width, s_.resize_height};
        s_.resize_width = -1;
        frame_->resizeView(this, &want);
    }

private:
    // The destructor is private so that only release deletes the view.
    ~View() = default;
#if defined(_WIN32)
    // The view whose thread timer runs (one editor at a time).
    static View*& timer_view() {
        static View* view = nullptr;
        return view;
    }
    UINT_PTR timer_ = 0;
#endif
    std::atomic<uint32> refs_{1};
    Settings s_;
    IPlugFrame* frame_ = nullptr;
    IRunLoop* run_loop_ = nullptr;
};

}  // namespace

// The name is ignored, and the variable is read again on every call.
IPlugView* make_test_view(FIDString) {
    const char* text = std::getenv(kViewVariable);
    if (text == nullptr) return nullptr;
    return new View(settings(text));
}

}  // namespace tarsel::test_instrument
