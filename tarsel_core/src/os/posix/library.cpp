// Run-time library loading on POSIX (dlopen) and the running program's folder from
// /proc/self/exe.
#include "os/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tarsel::os {

Library::~Library() {
    if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    // The error text is kept per thread by the C library; clear an old one first.
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) {
            const char* text = ::dlerror();
            *error = text != nullptr ? text : "cannot load " + path;
        }
        return nullptr;
    }
    return std::make_unique<Library>(handle);
}

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

std::string program_folder() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return "";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace tarsel::os
