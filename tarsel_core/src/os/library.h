// Shared libraries loaded at run time (ONNX Runtime, plug-in modules), and the folder of
// the running program for paths tried beside it.
#pragma once

#include <memory>
#include <string>

namespace tarsel::os {

class Library {
public:
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Unloads the library unless `keep` was called.
    ~Library();

    // Loads with every symbol resolved now and kept local to this library (RTLD_NOW |
    // RTLD_LOCAL; LoadLibraryExW on Windows). Null, with the system's text in `error`, on
    // failure.
    static std::unique_ptr<Library> open(const std::string& path, std::string* error = nullptr);

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;

    // Leaves the library loaded for the rest of the process.
    void keep() { kept_ = true; }

    // The system's handle (dlopen's, or the HMODULE), for module entry functions that ask
    // for it.
    void* native_handle() const { return handle_; }

    explicit Library(void* handle) : handle_(handle) {}

private:
    void* handle_;
    bool kept_ = false;
};

// The folder of the running program (the engine's executable when we are its extension),
// or "" when the system cannot tell.
std::string program_folder();

}  // namespace tarsel::os
