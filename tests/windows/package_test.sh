#!/usr/bin/env bash
# The Windows package of a cross build: cpack -G ZIP holds the three
# programs, the README and the docs it links to, the licence and LOGOFF.BAT
# (with CR LF line ends); the programs import only system DLLs; the batch
# file, run by Wine's cmd, tells VORAN's exit codes 1, 0 and 99 apart; and
# dram selftest, whose child processes are dram.exe started again, passes.
#
#   tests/windows/package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX="$work/wine" WINEDEBUG=-all
failed=0
fail() {
  echo "package_test: $*" >&2
  failed=1
}

wine cmd /c exit >/dev/null 2>&1 || { echo "package_test: Wine does not run" >&2; exit 1; }
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/voran-*-win64.zip)
(cd "$work" && cmake -E tar xf "$zip")
top=$(ls -d "$work"/voran-*-win64)
listed=$(cd "$top" && find . -maxdepth 1 -type f | sort | tr '\n' ' ')
want="./LICENSE.txt ./LOGOFF.BAT ./README.md ./dram.exe ./voran-report.exe ./voran.exe "
[ "$listed" = "$want" ] || fail "the package holds: $listed"
# Every doc the README links to (or shows) is in the package beside it.
for doc in $(grep -o '(docs/[^)#]*' "$top/README.md" | cut -c2- | sort -u); do
  [ -f "$top/$doc" ] || fail "the README links to $doc, which the package does not hold"
done

for exe in "$top"/*.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}'); do
    case ${dll^^} in
      KERNEL32.DLL | MSVCRT.DLL | ADVAPI32.DLL | USER32.DLL | WS2_32.DLL) ;;
      *) fail "$(basename "$exe") imports $dll, which Windows does not ship" ;;
    esac
  done
done

lines=$(wc -l <"$top/LOGOFF.BAT")
crlf=$(grep -c $'\r$' "$top/LOGOFF.BAT" || true)
[ "$lines" = "$crlf" ] || fail "LOGOFF.BAT: $crlf of $lines lines end in CR LF"

# The batch file on a sample host: the caller moves up (1), then stays (0);
# a home directory that is not there is VORAN's error (99).
windows_path() { echo "Z:$(echo "$1" | tr / '\\')"; }
mkdir -p "$work/node1"
wine "$top/dram.exe" sample-host "$(windows_path "$work/host")" >/dev/null
logoff() {
  (cd "$work" && DOS_DRIVE_C="$(windows_path "$work/host")" GTPATH="$1" NODE_DIR="$(windows_path "$work/node1")" \
    VORAN="$(windows_path "$top/voran.exe")" VORAN_OPTIONS="/C3 /ATN" \
    wine cmd /c "$(windows_path "$top/LOGOFF.BAT")" 1 2>&1) | tr -d '\r' | grep '^node 1:' || true
}
for run in "C:\\GT|node 1: the caller's access level moved up" "C:\\GT|" \
           "C:\\NONE|node 1: voran failed; its message is above"; do
  said=$(logoff "${run%%|*}")
  [ "$said" = "${run#*|}" ] || fail "LOGOFF.BAT with GTPATH=${run%%|*} said '$said', not '${run#*|}'"
done

# dram selftest runs its side-by-side processes as new starts of dram.exe.
mkdir -p "$work/shared"
wine "$top/dram.exe" selftest "$(windows_path "$work/shared")" >"$work/selftest" 2>&1 ||
  fail "dram.exe selftest: $(tr -d '\r' <"$work/selftest")"

[ $failed = 0 ] && echo "package_test: the ZIP package and its batch file are as they should be"
exit $failed
