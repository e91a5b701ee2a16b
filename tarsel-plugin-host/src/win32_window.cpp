#include "win32_window.h"

#include "os/windows/win.h"

namespace tarsel::host {
namespace {

constexpr wchar_t kClassName[] = L"QuenvaleTarselPlugin";
// Caption, system menu, minimize box: the user cannot resize the window.
constexpr DWORD kStyle = 0xCA0000;

// Set by the window procedure when the user closes the window; read and cleared on the
// same (serve main) thread.
bool editor_close_requested = false;

LRESULT CALLBACK editor_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        // The window stays until the main loop closes the editor.
        editor_close_requested = true;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The outer size of a window whose client area is width x height.
SIZE outer_size(int width, int height) {
    RECT rect{0, 0, width, height};
    AdjustWindowRect(&rect, kStyle, FALSE);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

std::unique_ptr<Win32Window> Win32Window::create(const std::string& title, int width, int height,
                                                 std::string* error) {
    editor_close_requested = false;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = editor_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kClassName;
    // Fails once the class is registered by an earlier editor, which is as good.
    RegisterClassW(&window_class);
    const SIZE size = outer_size(width, height);
    HWND window = CreateWindowExW(0, kClassName, os::win::widen(title).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                  size.cx, size.cy, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        if (error) *error = os::win::last_error_text();
        return nullptr;
    }
    return std::unique_ptr<Win32Window>(new Win32Window(window));
}

Win32Window::~Win32Window() {
    DestroyWindow(static_cast<HWND>(window_));
}

void Win32Window::show() {
    ShowWindow(static_cast<HWND>(window_), SW_SHOWNORMAL);
    SetForegroundWindow(static_cast<HWND>(window_));
}

void Win32Window::set_client_size(int width, int height) {
    const SIZE size = outer_size(width, height);
    SetWindowPos(static_cast<HWND>(window_), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
}

bool Win32Window::dispatch() {
    pump_messages();
    return editor_close_requested;
}

void Win32Window::drain() {
    pump_messages();
}

}  // namespace tarsel::host
