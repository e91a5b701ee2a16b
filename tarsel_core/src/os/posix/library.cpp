// Run-time libraries through dlopen.
#include "os/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tarsel::os {

Library::~Library() {
    if (handle_ && !kept_) dlclose(handle_);
}

std::unique_ptr<Library> Library::open(const std::string& path, std::string* error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            const char* why = dlerror();
            *error = why ? why : "cannot load " + path;
        }
        return nullptr;
    }
    return std::make_unique<Library>(handle);
}

void* Library::symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string program_folder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n >= ssize_t(sizeof buf)) return "";
    std::string path(buf, std::size_t(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace tarsel::os
