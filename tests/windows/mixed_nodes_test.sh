#!/usr/bin/env bash
# Linux nodes and Windows nodes (under Wine) on one host directory at once:
# two of each import records of their own and meanwhile add, delete,
# undelete and read keys of their own, rebuild the index now and then and
# run VORAN for a caller of their own, each noting every command's exit
# status. Afterwards dram check must find the
# pair clean, every key whose last acknowledged change left it live must be
# live exactly once (and one left deleted or absent not live), every
# caller of the sample host still live once, and VORAN.LOG must hold one
# whole line for each change a run reported, in each node's order.
#
#   tests/windows/mixed_nodes_test.sh LINUX_BIN WINDOWS_BIN [OPERATIONS]
set -euo pipefail

linux_bin=$(cd "$1" && pwd)
windows_bin=$(cd "$2" && pwd)
operations=${3:-40}
IMPORTED=150
work=$(mktemp -d)
[ -z "${KEEP:-}" ] || echo "mixed_nodes_test: kept in $work"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export WINEDEBUG=-all
[ -n "${WINEPREFIX:-}" ] || export WINEPREFIX="$work/wine"

host="$work/host"
mkdir -p "$host"
"$linux_bin/dram" sample-host "$host" >/dev/null
windows_host="Z:$(echo "$host" | tr / '\\')"
callers=("DENNIS MORGAN" "FRANCES YATES" "CAROL TUCKER" "YVONNE FISHER")  # T, 3 or 4 areas each
sides=(linux linux windows windows)

# Runs a program of node n's side in its own directory, on the shared host.
run() {
  local n=$1 program=$2
  shift 2
  if [ "${sides[$n]}" = linux ]; then
    (cd "$work/node$n" && DOS_DRIVE_C="$host" GTPATH='C:\GT' "$linux_bin/$program" "$@")
  else
    (cd "$work/node$n" && DOS_DRIVE_C="$windows_host" GTPATH='C:\GT' wine "$windows_bin/$program.exe" "$@")
  fi
}

# The path of a file of the work directory as node n's programs name it.
path_for() {
  if [ "${sides[$1]}" = linux ]; then echo "$work/$2"; else echo "Z:$(echo "$work/$2" | tr / '\\')"; fi
}

# Node n: an import of IMPORTED records of its own beside its operations,
# each noted as "OPERATION|KEY|STATUS" in its journal.
node() {
  local n=$1 k op status level=T importing import_status=0
  local journal="$work/journal$n"
  for ((j = 1; j <= IMPORTED; j++)); do echo "{\"name\":\"N$n IMP $j\",\"number\":$((10000 + n * 1000 + j))}"; done \
    >"$work/import$n"
  run "$n" dram import 'C:\GT\USER' "$(path_for "$n" "import$n")" >/dev/null 2>&1 &
  importing=$!
  RANDOM=$((n * 7919 + 1))
  for ((i = 0; i < operations; i++)); do
    k="N$n KEY $((RANDOM % 6))"
    case $((RANDOM % 20)) in
      0 | 1 | 2 | 3 | 4 | 5) op=add ;;
      6 | 7 | 8) op=delete ;;
      9 | 10) op=undelete ;;
      11 | 12 | 13 | 14) op=read ;;
      15) op=rebuild ;;
      *) op=voran ;;
    esac
    status=0
    case $op in
      add) run "$n" dram add 'C:\GT\USER' --name "$k" >/dev/null 2>&1 || status=$? ;;
      delete | undelete) run "$n" dram "$op" 'C:\GT\USER' "$k" >/dev/null 2>&1 || status=$? ;;
      read)
        # Found is live or deleted, as its status line says.
        found=$(run "$n" dram read 'C:\GT\USER' "$k" 2>/dev/null) || status=$?
        [ $status != 0 ] || op=read-$(sed -n 's/^status *\([a-z]*\).*/\1/p' <<<"$found" | tr -d '\r')
        ;;
      rebuild) run "$n" dram rebuild 'C:\GT\USER' >/dev/null 2>&1 || status=$? ;;
      voran)
        k=${callers[$n]}
        # Up with a trigger of 3, down again with one of 9.
        if [ $level = T ]; then trigger=/C3; else trigger=/C9; fi
        run "$n" voran $trigger /ATN "/N${k// /_}" >/dev/null 2>&1 || status=$?
        case $status in 1) level=N ;; 2) level=T ;; esac
        ;;
    esac
    echo "$op|$k|$status" >>"$journal"
  done
  wait $importing || import_status=$?
  echo "import|N$n IMP|$import_status" >>"$journal"
}

for n in 0 1 2 3; do mkdir -p "$work/node$n"; done
wine "$windows_bin/dram.exe" --version >/dev/null 2>&1 || { echo "mixed_nodes_test: Wine cannot run dram.exe" >&2; exit 1; }
before=$(DOS_DRIVE_C="$host" "$linux_bin/dram" export 'C:\GT\USER' | sed 's/^{"name":"\([^"]*\)".*/\1/' | sort)
for n in 0 1 2 3; do node "$n" & done
wait

failed=0
fail() {
  echo "mixed_nodes_test: $*" >&2
  failed=1
}
check=$(DOS_DRIVE_C="$host" "$linux_bin/dram" check 'C:\GT\USER' 2>&1) || fail "dram check: $check"
live=$(DOS_DRIVE_C="$host" "$linux_bin/dram" export 'C:\GT\USER' | sed 's/^{"name":"\([^"]*\)".*/\1/' | sort)
count() { grep -cxF "$1" <<<"$live" || true; }

lines=0 acknowledged=0
for n in 0 1 2 3; do
  declare -A state=()
  expected_log=""
  while IFS='|' read -r op k status; do
    case "$op:$status" in
      add:0 | undelete:0) state[$k]=live ;;
      delete:0) state[$k]=deleted ;;
      delete:1) state[$k]=absent ;;
      undelete:1) [ "${state[$k]:-absent}" = live ] || state[$k]=absent ;;
      add:1) case ${state[$k]:-absent} in live | unknown) ;; *) fail "node $n: add of $k refused, not known live" ;; esac ;;
      read-live:0) case ${state[$k]:-unknown} in absent | deleted) fail "node $n: $k read live" ;; esac ;;
      read-deleted:0 | read:1) [ "${state[$k]:-unknown}" != live ] || fail "node $n: $k not live, acknowledged live" ;;
      rebuild:0 | rebuild:3) ;;
      import:0)
        for ((j = 1; j <= IMPORTED; j++)); do
          [ "$(count "$k $j")" = 1 ] || fail "$k $j live $(count "$k $j") times, imported"
        done
        ;;
      voran:0) ;;
      voran:1) expected_log+="$k T->N"$'\n' ;;
      voran:2) expected_log+="$k N->T"$'\n' ;;
      *:3) state[$k]=unknown ;;
      *) fail "node $n: $op $k gave $status" ;;
    esac
  done <"$work/journal$n"
  for k in "${!state[@]}"; do
    case ${state[$k]} in
      live) acknowledged=$((acknowledged + 1)); [ "$(count "$k")" = 1 ] || fail "$k live $(count "$k") times, acknowledged live" ;;
      deleted | absent) [ "$(count "$k")" = 0 ] || fail "$k is live, acknowledged ${state[$k]}" ;;
      unknown) [ "$(count "$k")" -le 1 ] || fail "$k live $(count "$k") times" ;;
    esac
  done
  unset state
  # The node's lines of the log, in its order, each whole.
  got=$(tr -d '\r' <"$host/GT/LOGS/VORAN.LOG" | grep -F "${callers[$n]}" |
    sed -nE 's/^[ 0-9]+-[0-9]+-[ 0-9]+ (.*[^ ]) +([TN]->[TN])  Public Areas Accessed: +[0-9]+ +Trigger: +[0-9]+$/\1 \2/p' ||
    true)
  [ "$got" = "${expected_log%$'\n'}" ] || fail "node $n's log lines: got [$got], expected [${expected_log%$'\n'}]"
  lines=$((lines + $(grep -c . <<<"${expected_log}" || true)))
done
whole=$(tr -d '\r' <"$host/GT/LOGS/VORAN.LOG" | grep -c . || true)
[ "$whole" = "$lines" ] || fail "VORAN.LOG holds $whole lines, the runs reported $lines changes"
while read -r name; do
  [ -z "$name" ] || [ "$(count "$name")" = 1 ] || fail "$name live $(count "$name") times, live once before"
done <<<"$before"
[ $failed = 0 ] && echo "mixed_nodes_test: 2 Linux and 2 Wine nodes, $IMPORTED imports and $operations operations each:" \
  "check clean, $acknowledged keys acknowledged live each live once, $lines whole log lines in order"
exit $failed
