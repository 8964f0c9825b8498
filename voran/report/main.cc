#include <iostream>

#include "voran/report/report.h"

int main(int argc, char** argv) { return voran_report::run_report(argc, argv, std::cout, std::cerr); }
