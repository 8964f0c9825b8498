#!/usr/bin/env bash
# Installs from Debian's packages whatever the build lacks: the compiler,
# make and cmake, and the JSON library of the dram tool and voran-report;
# with --tests also GoogleTest, Google Benchmark and the benchmark's peers
# (tdb, gdbm, LMDB), the package test's tools, Chromium (the report's page
# is opened in it), and clang with libFuzzer for the fuzz targets, and the
# Windows build's tools (below); with --windows only those: mingw-w64 (posix
# threads), GoogleTest's sources and Wine, which runs the Windows programs;
# with --glusterfs the GlusterFS server and client of the network file
# system test; with --vm QEMU, a kernel, static busybox and the NFS and SMB
# servers and clients of the test in guests (tests/network/qemu_test.sh).
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ "${1:-}" = "--tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  [ -f /usr/include/tdb.h ] || need+=(libtdb-dev)
  [ -f /usr/include/gdbm.h ] || need+=(libgdbm-dev)
  [ -f /usr/include/lmdb.h ] || need+=(liblmdb-dev)
  # The package test: cpack's dependency scan, and man -l.
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  command -v file >/dev/null || need+=(file)
  command -v man >/dev/null || need+=(man-db)
  command -v chromium >/dev/null || need+=(chromium)
  # The fuzz targets (tests/fuzz/run.sh): clang and its libFuzzer runtime.
  command -v clang++ >/dev/null || need+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-14-dev)
fi
if [ "${1:-}" = "--tests" ] || [ "${1:-}" = "--windows" ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
  command -v wine >/dev/null || need+=(wine)
  [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
fi
if [ "${1:-}" = "--vm" ]; then
  # The NFS and SMB test (tests/network/qemu_test.sh): QEMU, the kernel it
  # boots, busybox for the guest's initramfs, and the servers and clients.
  command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
  compgen -G "/boot/vmlinuz-*" >/dev/null || need+=(linux-image-amd64)
  [ -x /bin/busybox ] && file -L /bin/busybox | grep -q 'statically linked' || need+=(busybox-static)
  command -v rpc.nfsd >/dev/null || need+=(nfs-kernel-server)
  command -v mount.nfs4 >/dev/null || need+=(nfs-common)
  command -v smbd >/dev/null || need+=(samba)
  command -v mount.cifs >/dev/null || need+=(cifs-utils)
  command -v cpio >/dev/null || need+=(cpio)
  command -v file >/dev/null || need+=(file)
fi
if [ "${1:-}" = "--glusterfs" ]; then
  command -v glusterd >/dev/null || need+=(glusterfs-server)
  command -v glusterfs >/dev/null || need+=(glusterfs-client)
fi
[ ${#need[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
