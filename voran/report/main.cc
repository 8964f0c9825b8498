/*
 * Runs the report, after run_child_body has been given the arguments.
 */
#include <iostream>

#include "dos/process.h"
#include "voran/report/report.h"

int main(int argc, char** argv) {
  dos::run_child_body(argc, argv);
  return voran_report::run_report(argc, argv, std::cout, std::cerr);
}
