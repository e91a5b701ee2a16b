// Run-time library loading on Windows (LoadLibraryExW with the system's critical-error
// boxes suppressed on the loading thread) and the running program's folder.
#include "os/library.h"

#include <string>

#include "os/windows/win.h"

namespace tarsel::os {

Library::~Library() {
    if (handle_ != nullptr && !kept_) FreeLibrary(static_cast<HMODULE>(handle_));
}

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    // The loader may refuse forward slashes in a path: they become backslashes.
    std::wstring wide = win::widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    // Only this thread's mode changes, and only for the load: a missing drive or a broken
    // module gives an error here, never a dialog box.
    DWORD previous = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
    const DWORD code = module == nullptr ? GetLastError() : 0;
    if (mode_set && previous != SEM_FAILCRITICALERRORS) SetThreadErrorMode(previous, nullptr);
    if (module == nullptr) {
        if (error != nullptr) *error = win::error_text(code) + " (os error " + std::to_string(code) + ")";
        return nullptr;
    }
    return std::make_unique<Library>(static_cast<void*>(module));
}

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return "";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        // Cut short: try again with more room.
        if (path.size() >= 32768) return "";
        path.resize(path.size() * 2);
    }
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return "";
    // A program at a drive's root keeps its folder's separator ("C:\").
    if (separator > 0 && path[separator - 1] == L':') return win::narrow(path.substr(0, separator + 1));
    return win::narrow(path.substr(0, separator));
}

}  // namespace tarsel::os
