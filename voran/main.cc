// The process entry: one run of the updater, its result the exit code.
#include "voran/run.h"

int main(int argc, char** argv) { return voran::MAIN(argc, argv); }
