#include "os/pages.h"

#include "os/windows/win.h"

namespace tarsel::os {

// Committed pages read as zero and get their frames on first touch. Large pages would need
// the lock-memory privilege, which programs do not normally hold, so these are small ones.
void* map_zeroed(std::size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_zeroed(void* memory, std::size_t) {
    if (memory) {
        VirtualFree(memory, 0, MEM_RELEASE);
    }
}

}  // namespace tarsel::os
