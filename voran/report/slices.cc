#include "voran/report/slices.h"

#include <algorithm>

#include "dos/process.h"

namespace voran_report {

namespace {

constexpr char BODY[] = "voran_report_slice";

// The work of the in_children call at hand: a child, a fork, finds it here.
const SliceWork* g_work = nullptr;

// A child's body: args are the slice's first and end.
int do_slice(const std::vector<std::string>& args) {
  if (g_work == nullptr || args.size() != 2) return 255;
  std::string bytes = (*g_work)(std::stoul(args[0]), std::stoul(args[1]));
  return dos::send_to_parent(bytes) ? 0 : 255;
}
const dos::ChildBodyName slice_name(BODY, do_slice);

}  // namespace

std::vector<Slice> in_children(size_t n, const SliceWork& work) {
  std::vector<Slice> slices;
  if (n < 2) {
    slices.push_back(Slice{0, n, std::nullopt});
    return slices;
  }
  size_t per = (n + SLICES - 1) / SLICES;
  for (size_t first = 0; first < n; first += per) slices.push_back(Slice{first, std::min(n, first + per), std::nullopt});
  g_work = &work;
  std::vector<int> children;
  for (const Slice& s : slices) {
    children.push_back(dos::start_child(BODY, {std::to_string(s.first), std::to_string(s.end)}));
  }
  g_work = nullptr;
  for (size_t i = 0; i < slices.size(); ++i) {
    std::string bytes;
    if (children[i] >= 0 && dos::wait_child(children[i], &bytes) == 0) slices[i].bytes = std::move(bytes);
  }
  return slices;
}

}  // namespace voran_report
