/*
 * Maps private anonymous read-write memory with MAP_POPULATE, so pages are faulted in at once;
 * failure yields null, and unmapping skips null.
 */
#include "os/memory.h"

#include <sys/mman.h>

namespace tarsel::os {

void* map_backed(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void unmap_backed(void* memory, std::size_t bytes) {
    if (memory) munmap(memory, bytes);
}

}  // namespace tarsel::os
