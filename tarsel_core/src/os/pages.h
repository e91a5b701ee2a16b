// Large zeroed memory whose pages the system supplies on first touch, in 2 MiB pages where
// it offers them on request, so that filling a large buffer takes one fault per 2 MiB
// rather than one per 4 KiB (on some virtual machines a fault costs tens of microseconds).
// Nothing is written up front: the memory reads as zero until written.
#pragma once

#include <cstddef>

namespace tarsel::os {

// `bytes` of zeroed, writable memory aligned to 64 KiB at least (2 MiB on Linux); null when
// `bytes` is 0 or the system refuses. Any thread.
void* map_zeroed(std::size_t bytes);
// Returns memory from map_zeroed with the same size; null is ignored.
void unmap_zeroed(void* memory, std::size_t bytes);

}  // namespace tarsel::os
