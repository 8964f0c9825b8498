// Work over a run of items (a report's areas) done side by side by child
// processes: the engine keeps its state per process, so each reader is a
// process of its own (dos/process.h). The items are split into up to
// SLICES slices in order; each slice's child does the work on its slice
// and hands its result back as bytes. A child is a fork of the caller, so
// the work finds everything the caller had at the start; where children
// are started as programs again (Windows), none has the work, and every
// slice comes back unread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voran_report {

inline constexpr size_t SLICES = 8;

// The work on items [first, end): the bytes handed back.
using SliceWork = std::function<std::string(size_t first, size_t end)>;

struct Slice {
  size_t first = 0, end = 0;         // the items [first, end)
  std::optional<std::string> bytes;  // the child's result; none when it did not end well
};

// The items 0..n-1 in slices, each done by a child, all of them waited for.
// Fewer than two items are not worth a child: one slice, unread.
std::vector<Slice> in_children(size_t n, const SliceWork& work);

}  // namespace voran_report
