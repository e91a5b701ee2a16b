// Our own declarations of the VST3 editor interfaces: the plug-in's view, the host's frame,
// and on Linux the run loop a view asks its frame for (file-descriptor handlers and timers
// driven by the host's user-interface thread).
#pragma once

#include "vst3/base.h"

namespace tarsel::vst3 {

struct ViewRect {
    int32 left;
    int32 top;
    int32 right;
    int32 bottom;
};
static_assert(sizeof(ViewRect) == 16);

// Platform type texts for IPlugView::attached.
inline constexpr const char* kPlatformTypeHWND = "HWND";
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

class IPlugFrame;

class IPlugView : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL isPlatformTypeSupported(FIDString type) = 0;
    virtual tresult TARSEL_VST_CALL attached(void* parent, FIDString type) = 0;
    virtual tresult TARSEL_VST_CALL removed() = 0;
    virtual tresult TARSEL_VST_CALL onWheel(float distance) = 0;
    virtual tresult TARSEL_VST_CALL onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult TARSEL_VST_CALL onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult TARSEL_VST_CALL getSize(ViewRect* size) = 0;
    virtual tresult TARSEL_VST_CALL onSize(ViewRect* newSize) = 0;
    virtual tresult TARSEL_VST_CALL onFocus(TBool state) = 0;
    virtual tresult TARSEL_VST_CALL setFrame(IPlugFrame* frame) = 0;
    virtual tresult TARSEL_VST_CALL canResize() = 0;
    virtual tresult TARSEL_VST_CALL checkSizeConstraint(ViewRect* rect) = 0;
    static constexpr Uid iid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);

protected:
    ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL resizeView(IPlugView* view, ViewRect* newSize) = 0;
    static constexpr Uid iid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);

protected:
    ~IPlugFrame() = default;
};

// Steinberg::Linux in the published interface; the ids are the same bytes on every
// platform that has them.
namespace linux_ui {

using FileDescriptor = int;
using TimerInterval = uint64;  // milliseconds

class IEventHandler : public FUnknown {
public:
    virtual void TARSEL_VST_CALL onFDIsSet(FileDescriptor fd) = 0;
    static constexpr Uid iid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);

protected:
    ~IEventHandler() = default;
};

class ITimerHandler : public FUnknown {
public:
    virtual void TARSEL_VST_CALL onTimer() = 0;
    static constexpr Uid iid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

protected:
    ~ITimerHandler() = default;
};

class IRunLoop : public FUnknown {
public:
    virtual tresult TARSEL_VST_CALL registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
    virtual tresult TARSEL_VST_CALL unregisterEventHandler(IEventHandler* handler) = 0;
    virtual tresult TARSEL_VST_CALL registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
    virtual tresult TARSEL_VST_CALL unregisterTimer(ITimerHandler* handler) = 0;
    static constexpr Uid iid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);

protected:
    ~IRunLoop() = default;
};

}  // namespace linux_ui

}  // namespace tarsel::vst3
