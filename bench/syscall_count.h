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

// The calls by class, and (once timing is on) the time spent in each.
enum class CallClass { Open, Close, Read, Write, Seek, Stat, Lock, Sync, PageCache, Listing, Names, Other, Count_ };
inline constexpr int CALL_CLASSES = static_cast<int>(CallClass::Count_);
const char* class_name(CallClass c);
struct ClassCost {
  uint64_t calls = 0;
  double ns = 0;
};
// Per class since the program started (the times only while timing was on).
const ClassCost* call_costs();
// Times every counted call from now on (off by default: a clock read per
// call is a cost of its own, next to a local disk's calls).
void time_calls(bool on);

}  // namespace bench
