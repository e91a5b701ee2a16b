// Allocation failures on demand, for tests of what code does when memory runs out: replaces
// every form of the global operator new and delete for the whole test program (the libraries
// it links included). Include it in exactly one source file of a test program.
//
// Two controls are per thread, so other threads (a library's own helpers, the test
// framework's) allocate as usual:
// - while `t_fail_allocations` is set, every allocation through operator new fails;
// - while `t_allocations_before_failure` is 0 or more, it counts the allocations down and the
//   one met at 0 fails, once (then it is -1 again and allocations succeed): sweeping it from 0
//   up fails each allocation of a call in turn.
// One holds for every thread, as memory running out does for a job thread the test cannot
// reach: allocations of more than `g_largest_allocation` bytes fail, counted in
// `g_refused_allocations`.
#pragma once

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

// The replaced operator new takes its memory from malloc, so the matching delete gives it
// back with free; the compiler cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Exported, so that the shared libraries' own allocations and frees take the same pair.
#if defined(_WIN32)
#define TARSEL_TEST_EXPORTED
#else
#define TARSEL_TEST_EXPORTED __attribute__((visibility("default")))
#endif

inline thread_local bool t_fail_allocations = false;
inline thread_local long t_allocations_before_failure = -1;
inline std::atomic<std::size_t> g_largest_allocation{std::numeric_limits<std::size_t>::max()};
inline std::atomic<int> g_refused_allocations{0};

namespace tarsel::test_support {

// Whether an allocation of `n` bytes asked for now fails, counting it down.
inline bool allocation_fails(std::size_t n) {
    if (n > g_largest_allocation.load(std::memory_order_relaxed)) {
        ++g_refused_allocations;
        return true;
    }
    if (t_fail_allocations) return true;
    if (t_allocations_before_failure < 0) return false;
    return t_allocations_before_failure-- == 0;
}

}  // namespace tarsel::test_support

TARSEL_TEST_EXPORTED void* operator new(std::size_t n) {
    if (tarsel::test_support::allocation_fails(n)) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
TARSEL_TEST_EXPORTED void* operator new[](std::size_t n) { return ::operator new(n); }
TARSEL_TEST_EXPORTED void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return tarsel::test_support::allocation_fails(n) ? nullptr : std::malloc(n == 0 ? 1 : n);
}
TARSEL_TEST_EXPORTED void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return ::operator new(n, t);
}
TARSEL_TEST_EXPORTED void operator delete(void* p) noexcept { std::free(p); }
TARSEL_TEST_EXPORTED void operator delete(void* p, std::size_t) noexcept { std::free(p); }
TARSEL_TEST_EXPORTED void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
TARSEL_TEST_EXPORTED void operator delete[](void* p) noexcept { std::free(p); }
TARSEL_TEST_EXPORTED void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
TARSEL_TEST_EXPORTED void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
