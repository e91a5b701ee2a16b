// The brief run of the benchmarks (ctest's bench label sets TARSEL_BENCH_SHORT=1): fixed
// iteration counts and long runs shrink so that every program still runs each path once.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tarsel::bench {

inline bool short_run() {
    const char* v = std::getenv("TARSEL_BENCH_SHORT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// `full` iterations, or `brief` in a short run.
inline int iterations(int full, int brief = 1) { return short_run() ? brief : full; }

}  // namespace tarsel::bench
