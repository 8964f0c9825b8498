// The dram tool's process entry: its exit status is the tool's.
#include "dos/process.h"
#include "dram/tool/tool.h"

// dram selftest starts dram again for its side-by-side processes on Windows.
int main(int argc, char** argv) {
  dos::run_child_body(argc, argv);
  return dram_tool::tool_main(argc, argv);
}
