// Memory that the system backs with pages when it is mapped, so that first writes into it
// do not fault one page at a time (on some virtual machines a fault costs tens of
// microseconds). For buffers that a real-time thread fills.
#pragma once

#include <cstddef>

namespace tarsel::os {

// `bytes` of zeroed, writable memory with its pages in place; null on failure. Any thread.
void* map_backed(std::size_t bytes);
// Returns memory from map_backed with the same size.
void unmap_backed(void* memory, std::size_t bytes);

}  // namespace tarsel::os
