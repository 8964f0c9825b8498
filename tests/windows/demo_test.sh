#!/usr/bin/env bash
# The demo's steps run twice, by the Linux programs and by the Windows ones
# under Wine, each on a sample host of its own: VORAN's exit code, standard
# output and standard error, every file of the host afterwards (USER.CTL,
# VORAN.LOG, the indexes) and what dram read prints must be the same bytes,
# and dram check must find both databases clean. voran-report's report of
# the host before the run must say the same (its lines end in CR LF on
# Windows, where the C++ streams write text).
#
#   tests/windows/demo_test.sh LINUX_BIN WINDOWS_BIN
set -euo pipefail

linux_bin=$(cd "$1" && pwd)
windows_bin=$(cd "$2" && pwd)
work=$(mktemp -d)
# The prefix's wineserver lingers after its last program: it is ended first.
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX="$work/wine" WINEDEBUG=-all

# Runs one of the programs of a side: linux or windows (under Wine).
run() {
  local side=$1 program=$2
  shift 2
  if [ "$side" = linux ]; then "$linux_bin/$program" "$@"; else wine "$windows_bin/$program.exe" "$@"; fi
}

# The host directory of a side, as its programs name it.
host_name() {
  if [ "$1" = linux ]; then echo "$work/linux/host"; else echo "Z:$(echo "$work/windows/host" | tr / '\\')"; fi
}

wine "$windows_bin/dram.exe" --version >/dev/null 2>&1 || { echo "demo_test: Wine cannot run $windows_bin/dram.exe" >&2; exit 1; }

for side in linux windows; do
  out="$work/$side"
  mkdir -p "$out/host"
  host=$(host_name $side)
  run $side dram sample-host "$host" >/dev/null
  (cd "$out/host" && DOS_DRIVE_C="$host" GTPATH='C:\GT' run $side voran-report /C3 /ATN --format csv) | tr -d '\r' \
    >"$out/report" 2>&1 || echo "status $?" >>"$out/report"
  code=0
  (cd "$out/host" && DOS_DRIVE_C="$host" GTPATH='C:\GT' run $side voran /C3 /ATN >"$out/stdout" 2>"$out/stderr") || code=$?
  echo "$code" >"$out/code"
  DOS_DRIVE_C="$host" run $side dram read 'C:\GT\USER' 'DALE HARKER' >"$out/read" 2>&1 || echo "status $?" >>"$out/read"
  if ! DOS_DRIVE_C="$host" run $side dram check 'C:\GT\USER' >"$out/check" 2>&1; then
    echo "demo_test: dram check on the $side side:" >&2
    cat "$out/check" >&2
    touch "$work/unclean"
  fi
done

failed=0
[ ! -e "$work/unclean" ] || failed=1
files=$(cd "$work/linux" && find host -type f | sort)
[ "$files" = "$(cd "$work/windows" && find host -type f | sort)" ] || {
  echo "demo_test: the hosts hold other files:" >&2
  diff <(cd "$work/linux" && find host -type f | sort) <(cd "$work/windows" && find host -type f | sort) >&2 || true
  failed=1
}
for f in code stdout stderr read report $files; do
  if ! cmp -s "$work/linux/$f" "$work/windows/$f"; then
    echo "demo_test: $f differs between Linux and Wine:" >&2
    diff <(od -c "$work/linux/$f") <(od -c "$work/windows/$f") | head -20 >&2 || true
    failed=1
  fi
done
[ "$(cat "$work/linux/code")" = 1 ] || { echo "demo_test: voran's exit code is $(cat "$work/linux/code"), not 1" >&2; failed=1; }
[ $failed = 0 ] && echo "demo_test: the Linux and the Wine run gave the same bytes"
exit $failed
