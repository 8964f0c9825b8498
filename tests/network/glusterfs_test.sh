#!/usr/bin/env bash
# The engine and VORAN on a real network file system: a one-brick GlusterFS
# volume on this machine, mounted twice through the FUSE client with its
# default options, the two mounts standing for two machines.
#
#   tests/network/glusterfs_test.sh [BIN]        BIN: the built programs (build/bin)
#
# With the volume's default options, dram selftest must call the volume
# unsafe. With quick-read off, and again with the volume's cache
# invalidation on, it must call it safe, and:
#  - adds through one mount read back at once through the other;
#  - processes on both mounts doing random adds, deletes, undeletes, reads
#    and rebuilds see every change of their own, and leave a database that
#    checks clean with every acknowledged record live exactly once;
#  - VORAN nodes on both mounts moving the same callers up and down leave a
#    log of whole lines whose order is the order of the changes;
#  - voran-report through one mount, while the other rebuilds the areas'
#    indexes, reads every area as on a quiet host (GlusterFS mounts only).
# With quick-read off it also prints the cost of a keyed read on the mount,
# against a third mount without the client's caching and a local disk, and
# VORAN's and voran-report's on a generated host (bench/mount_bench.cc).
# Everything it starts (glusterd, the brick, the two clients) it stops again
# by process id. MOUNTS="DIR1 DIR2" runs the checks once on two mounts of
# one directory that are there already, leaving the volume as it is. Where GlusterFS cannot be installed or started it says why
# and exits 0 (skipped); with VORAN_REQUIRE_GLUSTERFS=1 a skip fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(cd "${1:-build/bin}" && pwd)
DRAM=$BIN/dram
VORAN=$BIN/voran

ROUNDS=${ROUNDS:-30}      # adds read back across the mounts, each way
OPS=${OPS:-120}           # operations per torture worker
WORKERS=2                 # torture workers per mount
VORAN_RUNS=${VORAN_RUNS:-12}  # VORAN runs per node

skip() {
  echo "glusterfs test SKIPPED: $*"
  [ "${VORAN_REQUIRE_GLUSTERFS:-0}" = 1 ] && exit 1
  exit 0
}
fail_count=0
fail() {
  echo "FAIL: $*"
  fail_count=$((fail_count + 1))
}

# --- preflight ---------------------------------------------------------------
if [ -n "${MOUNTS:-}" ]; then
  read -r M1 M2 <<<"$MOUNTS"
  mounts=("$M1" "$M2")
  work=$(mktemp -d /tmp/voran-glusterfs.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  existing=1
else
  existing=0
fi
if [ "$existing" = 0 ]; then
[ "$(id -u)" = 0 ] || skip "needs root (glusterd, FUSE mounts)"
[ -c /dev/fuse ] || skip "no /dev/fuse on this machine"
[ -x "$DRAM" ] && [ -x "$VORAN" ] || { echo "no dram/voran in $BIN: build first"; exit 1; }
./install-deps.sh --glusterfs >/dev/null 2>&1 || skip "GlusterFS could not be installed from Debian's packages"
command -v glusterd >/dev/null && command -v glusterfs >/dev/null || skip "glusterd or glusterfs missing after the install"
if pgrep -x glusterd >/dev/null || pgrep -x glusterfsd >/dev/null; then
  skip "a GlusterFS daemon is already running here; this test starts and stops its own"
fi
host=$(hostname)
# A brick on localhost or 127.0.0.1 is refused; the machine's own name works.
getent hosts "$host" >/dev/null || skip "the host name $host does not resolve"

work=$(mktemp -d /tmp/voran-glusterfs.XXXXXX)
vol=voran$$
glusterd_pid=""
brick_pid=""
client_pids=()
mounts=("$work/m1" "$work/m2")
uncached=$work/m3   # a third mount, the client's caching switched off, for the cost

cleanup() {
  set +e
  for m in "${mounts[@]}" "$uncached"; do mountpoint -q "$m" && umount "$m"; done
  for p in "${client_pids[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "$glusterd_pid" ]; then
    gluster --mode=script volume stop "$vol" force >/dev/null 2>&1
    gluster --mode=script volume delete "$vol" >/dev/null 2>&1
  fi
  [ -n "$brick_pid" ] && kill "$brick_pid" 2>/dev/null
  [ -n "$glusterd_pid" ] && kill "$glusterd_pid" 2>/dev/null
  for p in "${client_pids[@]}" $brick_pid $glusterd_pid; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

# --- the volume and its two mounts -------------------------------------------
glusterd -p "$work/glusterd.pid" --log-file="$work/glusterd.log" || skip "glusterd would not start (see its log)"
wait_for test -s "$work/glusterd.pid" || skip "glusterd wrote no pid file"
glusterd_pid=$(cat "$work/glusterd.pid")
wait_for gluster --mode=script volume list || skip "glusterd does not answer (log: $(tail -1 "$work/glusterd.log"))"
mkdir -p "$work/brick" "${mounts[@]}" "$uncached"
gluster --mode=script volume create "$vol" "$host:$work/brick" force >/dev/null ||
  skip "the volume could not be created on $host"
gluster --mode=script volume start "$vol" >/dev/null || skip "the volume would not start"
brick_pid=$(cat /var/run/gluster/vols/"$vol"/*.pid 2>/dev/null || true)
for i in 0 1; do
  glusterfs --volfile-server="$host" --volfile-id="$vol" -p "$work/client$i.pid" \
    --log-file="$work/client$i.log" "${mounts[$i]}" || skip "the FUSE client would not mount the volume"
  wait_for mountpoint -q "${mounts[$i]}" || skip "the FUSE mount did not appear"
  client_pids+=("$(cat "$work/client$i.pid")")
done
glusterfs --volfile-server="$host" --volfile-id="$vol" -p "$work/client2.pid" --log-file="$work/client2.log" \
  --fopen-keep-cache=off --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 "$uncached" ||
  skip "the FUSE client would not mount the volume without caching"
wait_for mountpoint -q "$uncached" || skip "the FUSE mount without caching did not appear"
client_pids+=("$(cat "$work/client2.pid")")
M1=${mounts[0]}
M2=${mounts[1]}
fi

# Sets the volume's options afresh (named pairs on top of the defaults) and
# gives the clients the time to switch to the new graph.
volume_options() {
  gluster --mode=script volume reset "$vol" all >/dev/null
  while [ $# -gt 0 ]; do
    gluster --mode=script volume set "$vol" "$1" "$2" >/dev/null
    shift 2
  done
  sleep 3
}

# --- the checks ----------------------------------------------------------------

# Adds through $1, reads each back at once through $2.
check_read_back() {
  local from=$1 to=$2 dir=rb$RANDOM stale=0
  mkdir "$from/$dir"
  "$DRAM" create "$from/$dir/USER" >/dev/null
  "$DRAM" read "$to/$dir/USER" NOBODY >/dev/null 2>&1 || true  # the reader's cache, warm
  for i in $(seq "$ROUNDS"); do
    "$DRAM" add "$from/$dir/USER" --name "CALLER $i" >/dev/null || fail "add CALLER $i through $from"
    "$DRAM" read "$to/$dir/USER" "CALLER $i" >/dev/null 2>&1 || stale=$((stale + 1))
  done
  echo "  read back through the other mount: $stale stale of $ROUNDS"
  [ "$stale" = 0 ] || fail "$stale stale reads"
}

# One torture worker: random operations on its own names in the shared
# database $1, checking each answer against what it did before; at the end
# it writes the state it expects of each name into $3 ("name|state"). A
# name is absent (never added), live, or gone: deleted, after which the
# engine may find it deleted or not at all (a deleted record can be taken
# over by anyone's add, and is then gone for good; even untaken, a deleted
# record is not always found, on a local disk too), but never live unless
# it is undeleted or added again.
torture_worker() {
  local base=$1 id=$2 out=$3 wrong=0 busy=0
  declare -A want
  RANDOM=$((id * 7919))
  wrong_answer() {
    echo "    worker $id: $*"
    echo "$name" >>"$out.wrong"
    wrong=$((wrong + 1))
  }
  for _ in $(seq "$OPS"); do
    local name="W$id CALLER $((RANDOM % 15))" op=$((RANDOM % 10)) rc=0 got= shown
    local now=${want[$name]:-absent}
    case $op in
      0|1|2)
        "$DRAM" add "$base" --name "$name" >/dev/null 2>&1 || rc=$?
        case $rc in
          0) [ "$now" != live ] || wrong_answer "added $name, live already"
             want[$name]=live ;;
          1) [ "$now" = live ] || wrong_answer "add of $name ($now) refused" ;;
          3) busy=$((busy + 1)) ;;
        esac ;;
      3|4|5)
        local cmd=delete
        [ "$op" = 5 ] && cmd=undelete
        "$DRAM" "$cmd" "$base" "$name" >/dev/null 2>&1 || rc=$?
        case $rc in
          0) [ "$now" != absent ] || wrong_answer "${cmd}d $name, never added"
             [ "$cmd" = delete ] && want[$name]=gone || want[$name]=live ;;
          1) [ "$now" = live ] && wrong_answer "$cmd of $name ($now) not found" ;;
          3) busy=$((busy + 1)) ;;
        esac ;;
      6|7|8)
        # Parsed by bash itself: in a guest under emulation every program
        # started costs tens of milliseconds.
        shown=$("$DRAM" read "$base" "$name" 2>/dev/null) || rc=$?
        [[ $shown =~ (^|$'\n')status\ +([a-z]+) ]] && got=${BASH_REMATCH[2]}
        [ -n "$got" ] || got=absent
        if [ "$rc" = 3 ]; then busy=$((busy + 1))
        elif [ "$now" = gone ]; then [ "$got" != live ] || wrong_answer "read $name: live, not gone"
        elif [ "$got" != "$now" ]; then wrong_answer "read $name: $got, not $now"; fi ;;
      9)
        "$DRAM" rebuild "$base" >/dev/null 2>&1 || rc=$?
        [ "$rc" = 0 ] || [ "$rc" = 3 ] || wrong_answer "rebuild failed ($rc)" ;;
    esac
    echo "$EPOCHREALTIME worker $id op $op rc $rc got $got: $name ($now -> ${want[$name]:-absent})" >>"$out.history"
  done
  for name in "${!want[@]}"; do echo "$name|${want[$name]}"; done >"$out"
  echo "$wrong $busy" >"$out.count"
}

check_torture() {
  local dir=tt$RANDOM pids=() wrong=0 busy=0 lost=0 doubled=0
  mkdir "$M1/$dir"
  "$DRAM" create "$M1/$dir/USER" >/dev/null
  for w in $(seq 0 $((2 * WORKERS - 1))); do
    torture_worker "${mounts[$((w % 2))]}/$dir/USER" "$w" "$work/want$w" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  for w in $(seq 0 $((2 * WORKERS - 1))); do
    read -r a b <"$work/want$w.count"
    wrong=$((wrong + a)); busy=$((busy + b))
  done
  # What every worker did to a name that was answered wrongly, and every
  # worker's rebuilds, in time order.
  { cat "$work"/want?.wrong 2>/dev/null || true; } | sort -u | while read -r name; do
    echo "    the history of $name, with every rebuild:"
    grep -h -e ": $name (" -e " op 9 " "$work"/want?.history | sort | sed 's/^/      /'
  done
  "$DRAM" dump "$M2/$dir/USER" --csv | awk -F, 'NR > 1 && $2 == "live" { print $3 }' | sort | uniq -c >"$work/live"
  while IFS='|' read -r name state; do
    n=$(awk -v n="$name" '{ c = $1; $1 = ""; sub(/^ /, ""); if ($0 == n) print c }' "$work/live")
    n=${n:-0}
    if [ "$state" = live ] && [ "$n" = 0 ]; then lost=$((lost + 1)); fi
    if [ "$state" = live ] && [ "$n" -gt 1 ]; then doubled=$((doubled + 1)); fi
    if [ "$state" != live ] && [ "$n" != 0 ]; then doubled=$((doubled + 1)); fi
  done < <(cat "$work"/want?)
  # No worker is stopped halfway: what an interrupted operation leaves (an
  # orphan record: a record whose slot went astray) is a fault here too.
  local faults
  "$DRAM" check "$M1/$dir/USER" >"$work/check.out" 2>&1 || true
  { grep -E '^(fault|leftover)' "$work/check.out" || true; } | sed 's/^/    /'
  faults=$(grep -cE '^(fault|leftover)' "$work/check.out" || true)
  echo "  torture, $((2 * WORKERS)) workers x $OPS operations: $wrong wrong answers, $faults checker faults," \
    "$lost lost, $doubled live too often or wrongly; $busy busy"
  [ "$wrong" = 0 ] || fail "$wrong wrong answers in the torture"
  [ "$faults" = 0 ] || fail "$faults checker faults after the torture"
  [ "$lost" = 0 ] && [ "$doubled" = 0 ] || fail "$lost lost and $doubled doubled records"
}

# A copy of the sample host at $1, made on the local disk once: made through
# a network mount it takes a minute or more in an emulated guest (each of its
# records an add with its locks and syncs), and it is only where the checks
# start.
copy_sample_host() {
  [ -d "$work/sample-host" ] || "$DRAM" sample-host "$work/sample-host" >/dev/null
  cp -r "$work/sample-host" "$1"
}

# VORAN nodes on both mounts run for the same callers at once, each run
# moving them up (/C1: one public area will do) or down (/C9) in turn, the
# nodes out of step: each change is logged, so each caller's lines must
# chain (one line's new level is the next one's old) and end at the level
# the record holds. The callers are from the sample host, which is the
# same every time.
check_voran_nodes() {
  local host_dir=vh$RANDOM pids=()
  local callers=(Dale_Harker Steven_Lambert Judy_Adams Oscar_Yates)
  copy_sample_host "$M1/$host_dir"
  for node in 0 1; do
    (
      mkdir -p "$work/node$node"
      cd "$work/node$node"  # each node's own directory, for its lock probe file
      for run in $(seq "$VORAN_RUNS"); do
        trigger=$([ $(((run + node) % 2)) = 0 ] && echo /C1 || echo /C9)
        for c in "${callers[@]}"; do
          rc=0
          DOS_DRIVE_C=${mounts[$node]}/$host_dir GTPATH='C:\GT' "$VORAN" "$trigger" /ATN "/N$c" >/dev/null || rc=$?
          echo "$c $rc"
        done
      done >"$work/node$node.rc"
    ) &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  local log=$M2/$host_dir/GT/LOGS/VORAN.LOG changes errors lines broken unchained wrong_level=0
  changes=$(cat "$work"/node?.rc | awk '$2 == 1 || $2 == 2' | wc -l)
  errors=$(cat "$work"/node?.rc | awk '$2 != 0 && $2 != 1 && $2 != 2' | wc -l)
  lines=$(grep -c . "$log" || true)
  broken=$(grep . "$log" | grep -cv -- '^[0-9-]* .\{20\} .->.  Public Areas Accessed: *[0-9]*   Trigger: *[0-9]*$' || true)
  # name, old level, new level of each line
  grep . "$log" | sed -n 's/^[0-9-]* \(.\{20\}\) \(.\)->\(.\) .*/\1|\2|\3/p' | sed 's/ *|/|/' >"$work/changes"
  unchained=$(awk -F'|' '$1 in last && last[$1] != $2 { n++ } { last[$1] = $3 } END { print n + 0 }' "$work/changes")
  for c in "${callers[@]}"; do
    local name=${c//_/ } level last
    level=$("$DRAM" read "$M1/$host_dir/GT/USER" "$name" | awk '$1 == "level" { print $2 }')
    last=$(awk -F'|' -v n="$name" '$1 == n { l = $3 } END { print l }' "$work/changes")
    [ -z "$last" ] || [ "$level" = "$last" ] || wrong_level=$((wrong_level + 1))
  done
  echo "  VORAN nodes, 2 x $VORAN_RUNS runs for ${#callers[@]} callers: $changes changes, $lines log lines," \
    "$broken broken, $unchained out of order, $wrong_level records not at the logged level, $errors errors"
  [ "$errors" = 0 ] || fail "VORAN runs ended with an error"
  [ "$changes" = "$lines" ] || fail "$changes changes but $lines log lines"
  [ "$broken" = 0 ] && [ "$unchained" = 0 ] || fail "log lines broken or out of order"
  [ "$wrong_level" = 0 ] || fail "records not at the level the log ends with"
}

# VORAN's census reads the areas without a lock: right after a change
# through one mount, a run through the other must count as a read under
# the lock would. Through $1 the caller's level is put back to T and his
# record in one area deleted, then undeleted; through $2 VORAN runs after
# each, and must leave him at T (2 areas of the 3 /C3 asks), then move him up.
check_census_fresh() {
  local from=$1 to=$2 host_dir=cf$RANDOM stale=0 rc
  local area="GT/MSG/TECH/USER_MSG" dale=("DALE HARKER" --number 137)
  copy_sample_host "$from/$host_dir"
  mkdir -p "$work/census-node"
  for _ in $(seq "$ROUNDS"); do
    "$DRAM" set "$from/$host_dir/GT/USER" "DALE HARKER" --level T >/dev/null || fail "set through $from"
    "$DRAM" delete "$from/$host_dir/$area" "${dale[@]}" >/dev/null || fail "delete through $from"
    rc=0
    (cd "$work/census-node" && DOS_DRIVE_C=$to/$host_dir GTPATH='C:\GT' "$VORAN" /C3 /ATN /NDale_Harker >/dev/null) || rc=$?
    [ "$rc" = 0 ] || stale=$((stale + 1))
    "$DRAM" undelete "$from/$host_dir/$area" "${dale[@]}" >/dev/null || fail "undelete through $from"
    rc=0
    (cd "$work/census-node" && DOS_DRIVE_C=$to/$host_dir GTPATH='C:\GT' "$VORAN" /C3 /ATN /NDale_Harker >/dev/null) || rc=$?
    [ "$rc" = 1 ] || stale=$((stale + 1))
  done
  echo "  VORAN's census through the other mount, right after each change: $stale stale of $((2 * ROUNDS))"
  [ "$stale" = 0 ] || fail "$stale stale census runs"
}

# voran-report through $1 while the areas' indexes are rebuilt through $2,
# one after another without a pause: every report must read every area as
# it reads the quiet host (a rebuild changes no record). Run where $1 is a
# GlusterFS mount (the report leaves the names of a pair to one check after
# its locks there); elsewhere it checks them at the opens, as every open does.
check_report_under_rebuilds() {
  local from=$1 to=$2 host_dir=rr$RANDOM differing=0 runs=0 quiet got rebuilder
  # The file system the directory is on (MOUNTS may name one under a mount point).
  [ "$(findmnt -n -o FSTYPE --target "$from")" = fuse.glusterfs ] || return 0
  copy_sample_host "$from/$host_dir"
  mkdir -p "$work/report-node"
  report() { (cd "$work/report-node" && DOS_DRIVE_C=$from/$host_dir GTPATH='C:\GT' "$BIN/voran-report" /C3 /ATN 2>&1); }
  quiet=$(report) || fail "voran-report on the quiet host"
  (
    while [ ! -e "$work/report-stop" ]; do
      for area in "$to/$host_dir"/GT/MSG/*/; do "$DRAM" rebuild "${area}USER_MSG" >/dev/null 2>&1; done
    done
  ) &
  rebuilder=$!
  for _ in $(seq "$ROUNDS"); do
    runs=$((runs + 1))
    got=$(report) || true
    [ "$got" = "$quiet" ] || { differing=$((differing + 1)); echo "    $(echo "$got" | head -1)"; }
  done
  touch "$work/report-stop"
  wait "$rebuilder"
  rm -f "$work/report-stop"
  echo "  voran-report through one mount while the other rebuilds the areas: $differing of $runs reports differ"
  [ "$differing" = 0 ] || fail "$differing reports differ under the rebuilds"
}

# The cost of a keyed read, printed, not asserted: on the mount with the
# client's default options (the engine's care on), against the mount with
# the client's caching off (its care off, and on), and a local disk.
print_costs() {
  [ -x "$BIN/shared_fs_bench" ] || { echo "  (no shared_fs_bench in $BIN: costs not measured)"; return 0; }
  mkdir -p "$work/local" "$M1/bench" "$uncached/bench2"
  "$BIN/shared_fs_bench" "local disk=$work/local" "mount, client defaults=$M1/bench" \
    "mount, client caching off, engine care off=$uncached/bench2:0" \
    "mount, client caching off=$uncached/bench2" | sed 's/^/  /'
  # VORAN and voran-report on a generated host, on the mount beside the
  # local disk (MOUNT_BENCH_AREAS=100,1000 MOUNT_BENCH_RUNS=9 for the full
  # figures of docs/benchmarks.md).
  [ -x "$BIN/mount_bench" ] || return 0
  "$BIN/mount_bench" --runs "${MOUNT_BENCH_RUNS:-3}" --areas "${MOUNT_BENCH_AREAS:-100}" \
    "local disk=$work/local" "mount, client defaults=$M1/bench" | sed 's/^/  /'
}

run_checks() {
  local rc=0
  "$DRAM" selftest "$M1" "$M2" >"$work/selftest.out" 2>&1 || rc=$?
  echo "  dram selftest: exit $rc, $(tail -1 "$work/selftest.out")"
  [ "$rc" = 0 ] || { cat "$work/selftest.out"; fail "dram selftest did not call the volume safe"; }
  check_read_back "$M1" "$M2"
  check_read_back "$M2" "$M1"
  check_census_fresh "$M1" "$M2"
  check_report_under_rebuilds "$M1" "$M2"
  check_torture
  check_voran_nodes
}

if [ "$existing" = 1 ]; then
  echo "the mounts $M1 and $M2, as they are:"
  run_checks
  [ "$fail_count" = 0 ] || exit 1
  exit 0
fi

echo "GlusterFS $(glusterfs --version | head -1 | awk '{ print $2 }'), volume $vol on $host, mounts $M1 and $M2"

echo "default volume options:"
volume_options
rc=0
"$DRAM" selftest "$M1" "$M2" >"$work/selftest.out" 2>&1 || rc=$?
echo "  dram selftest: exit $rc, $(tail -1 "$work/selftest.out")"
[ "$rc" = 1 ] || { cat "$work/selftest.out"; fail "dram selftest did not call the default volume unsafe"; }

echo "performance.quick-read off:"
volume_options performance.quick-read off
run_checks

print_costs

echo "cache invalidation on:"
volume_options features.cache-invalidation on performance.cache-invalidation on \
  performance.quick-read-cache-invalidation on
run_checks

if [ "$fail_count" != 0 ]; then
  echo "glusterfs test FAILED ($fail_count)"
  exit 1
fi
echo "glusterfs test passed"
