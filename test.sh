#!/usr/bin/env bash
# The test command: installs what is missing, builds from nothing and runs
# every test, once in a normal build (build/) and once under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/); then the engine and VORAN on
# two mounts of a GlusterFS volume (as root; it says why and skips where
# GlusterFS cannot run here); then the Windows programs, cross-built with
# mingw-w64 (build-windows/), run under Wine: the demo beside the Linux one,
# and the ZIP package with its batch file.
set -euo pipefail
cd "$(dirname "$0")"

./install-deps.sh --tests

jobs=$(nproc)
rm -rf build build-asan
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORAN_SANITIZE=ON -DVORAN_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
(cd build-asan && ctest --output-on-failure -j"$jobs")
tests/network/glusterfs_test.sh build/bin
tests/network/qemu_test.sh build/bin
rm -rf build-windows
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF -DVORAN_BENCH=OFF
cmake --build build-windows -j"$jobs"
tests/windows/demo_test.sh build/bin build-windows/bin
tests/windows/package_test.sh build-windows
# The whole suite cross-built for Windows and run under Wine, then Linux and
# Wine nodes on one host directory (it says why and skips where it cannot
# run).
tests/windows/run_wine.sh build-windows build/bin
