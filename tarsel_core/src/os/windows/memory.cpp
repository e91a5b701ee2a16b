#include "os/memory.h"

#include "os/windows/win.h"

namespace tarsel::os {

void* map_backed(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr) return nullptr;
    // Committed pages are zero but get their frames only when first touched: touch each one
    // now, so that the real-time thread that fills the buffer takes no page faults.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize > 0 ? info.dwPageSize : 4096;
    auto* bytes_of = static_cast<volatile unsigned char*>(memory);
    for (std::size_t at = 0; at < bytes; at += page) bytes_of[at] = 0;
    return memory;
}

void unmap_backed(void* memory, std::size_t) {
    if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace tarsel::os
