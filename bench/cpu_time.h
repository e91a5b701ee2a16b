// Processor time for the benchmarks' CPU counters.
#pragma once

#include <sys/resource.h>

namespace tarsel::bench {

// User and system seconds of `who`: RUSAGE_SELF (every thread of this process),
// RUSAGE_THREAD (the calling thread) or RUSAGE_CHILDREN (the children reaped so far).
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace tarsel::bench
