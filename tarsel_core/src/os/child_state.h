// The state of a ChildProcess, shared by the platform-free part (child_process.cpp: handing
// out the streams, the status, dropping the child) and each platform's realisation
// (starting, waiting, signalling). Only the os/ files that realise ChildProcess include it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "os/process.h"
#include "os/streams.h"

#if defined(_WIN32)
#include "os/windows/win.h"
#else
#include <sys/types.h>
#endif

namespace tarsel::os {

#if defined(_WIN32)
// The process handle, held until the object is dropped so the id is never reused meanwhile.
struct PlatformChild {
    win::Handle process;
    DWORD pid = 0;
};
#else
struct PlatformChild {
    PlatformChild() = default;
    PlatformChild(const PlatformChild&) = delete;
    PlatformChild& operator=(const PlatformChild&) = delete;
    ~PlatformChild();
    pid_t pid = -1;
    // Refers to this child alone for as long as we hold it (no reuse); -1 when the kernel
    // has no pidfd, and then the process id is waited on.
    int pidfd = -1;
};
#endif

struct ChildProcess::State {
    PlatformChild child;
    mutable std::mutex lock;
    bool reaped = false;
    int status = -1;
    std::unique_ptr<OutStream> in;
    std::unique_ptr<InStream> out;
    std::unique_ptr<InStream> err;
    std::chrono::milliseconds grace{2000};
};

}  // namespace tarsel::os
