#include "os/pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace tarsel::os {

namespace {

constexpr std::size_t large_page = std::size_t{2} << 20;

// `bytes` rounded up to whole large pages; 0 when that overflows.
std::size_t rounded(std::size_t bytes) {
    return bytes > SIZE_MAX - large_page ? 0 : (bytes + large_page - 1) & ~(large_page - 1);
}

}  // namespace

void* map_zeroed(std::size_t bytes) {
    const std::size_t size = rounded(bytes);
    if (size == 0 || size > SIZE_MAX - large_page) {
        return nullptr;
    }
    // Mapped one large page longer, then trimmed to a large-page boundary at both ends, so
    // that every large page of the result can be backed by one.
    const std::size_t span = size + large_page;
    void* memory = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t aligned = (start + large_page - 1) & ~std::uintptr_t{large_page - 1};
    if (aligned > start) {
        munmap(memory, aligned - start);
    }
    if (const std::uintptr_t end = start + span; end > aligned + size) {
        munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    }
    // A request the kernel may decline (large pages off): then the pages are small, which
    // changes only the cost of first touches.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_zeroed(void* memory, std::size_t bytes) {
    if (memory) {
        munmap(memory, rounded(bytes));
    }
}

}  // namespace tarsel::os
