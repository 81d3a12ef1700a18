// Counts the heap allocations of each thread, for benchmarks that report
// how many allocations a unit of work costs. Linking allocation_counter.cpp
// replaces the global operator new of the whole program.
#pragma once

#include <cstdint>

// Allocations made so far by the calling thread.
std::uint64_t AllocationsOnThisThread();
