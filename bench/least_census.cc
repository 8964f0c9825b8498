// The least census of mount_bench as a program of its own, linked as voran
// is, so that the two are compared as the processes a logoff starts:
//
//   least_census ROOT [lower]
//
// ROOT is a host that mount_bench (LargeHost) wrote; prints the count of
// public areas holding a live record of the caller.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/large_host.h"

namespace bench {

void die(const std::string& what) {
  std::fprintf(stderr, "least_census: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: least_census ROOT [lower]\n");
    return 2;
  }
  bool lower = argc > 2 && std::strcmp(argv[2], "lower") == 0;
  std::printf("%d\n", bench::least_census_at(argv[1], lower));
  return 0;
}
