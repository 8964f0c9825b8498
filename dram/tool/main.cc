// The dram tool's process entry: its exit status is the tool's.
#include "dram/tool/tool.h"

int main(int argc, char** argv) { return dram_tool::tool_main(argc, argv); }
