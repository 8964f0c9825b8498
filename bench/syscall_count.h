// System calls counted in-process, for the benchmarks: the benchmark
// executable defines the C library's file-system call wrappers itself, so
// that every caller in the process (the engine's dos layer and the peers'
// shared libraries alike) reaches them first; each counts one call and
// forwards to the C library's own.
//
// The count is of calls at that boundary. Calls the C library makes inside
// itself are not seen; a directory read counts its opening, one call for its
// first entries, one for its end, and its closing. Reads of a memory-mapped
// file cost no call at all, as they cost the peers none.
#pragma once

#include <cstdint>

namespace bench {

// Calls counted since the program started.
uint64_t syscalls();

}  // namespace bench
