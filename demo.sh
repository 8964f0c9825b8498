#!/usr/bin/env bash
# The demo: builds voran and the sysop tool dram, writes a sample host with
# dram sample-host, runs VORAN on it as the host's logoff batch file would,
# and checks USER.CTL afterwards. Exits 0 when the caller was moved up and
# the database checks clean.
#
#   ./demo.sh            configure and build in build-demo/
#   ./demo.sh DIR        use the build already configured in DIR
set -euo pipefail
cd "$(dirname "$0")"

./install-deps.sh

build=${1:-build-demo}
echo "== building voran and dram in $build/"
if [ $# -eq 0 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVORAN_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target voran dram -j"$(nproc)" >/dev/null
build=$(cd "$build" && pwd)
bin="$build/bin"
host="$build/host"
rm -rf "$host"

echo
echo "== dram sample-host $host"
"$bin/dram" sample-host "$host"

echo
echo "== DOS_DRIVE_C=$host GTPATH='C:\\GT' voran /C3 /ATN"
code=0
(cd "$host" && DOS_DRIVE_C="$host" GTPATH='C:\GT' "$bin/voran" /C3 /ATN) || code=$?
echo "== exit code $code (0 unchanged, 1 moved up, 2 moved down, 99 error)"

echo
echo "== the log, C:\\GT\\LOGS\\VORAN.LOG"
if [ -f "$host/GT/LOGS/VORAN.LOG" ]; then
  cat "$host/GT/LOGS/VORAN.LOG"
  echo
fi

echo
echo "== dram read 'C:\\GT\\USER' 'DALE HARKER'"
DOS_DRIVE_C="$host" "$bin/dram" read 'C:\GT\USER' 'DALE HARKER' | grep -E '^(record|status|name|number|level) '

echo
echo "== dram check 'C:\\GT\\USER'"
checked=0
DOS_DRIVE_C="$host" "$bin/dram" check 'C:\GT\USER' || checked=$?

if [ "$code" -ne 1 ] || [ "$checked" -ne 0 ]; then
  echo "demo: expected exit code 1 from voran and a clean check" >&2
  exit 1
fi
