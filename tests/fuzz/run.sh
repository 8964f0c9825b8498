#!/usr/bin/env bash
# Runs each fuzz target (or those named) for SECONDS seconds, all at once:
#   tests/fuzz/run.sh SECONDS [check_fuzz|dram_fuzz|voran_fuzz ...]
# Each target is built twice with clang and libFuzzer: in build-fuzz-fast/
# with UBSan only (less three of its checks, below), and in build-fuzz/
# with ASan and UBSan. The fast build
# fuzzes for the first four fifths of the time; then the ASan build runs
# every input of the corpus so far once, and fuzzes for the rest of the
# time. Both start from the seed corpus in the tree and keep a working
# corpus of their own (build-fuzz/corpus/<target>, shared by the two). The
# figures of each stage are printed: executions, executions per second,
# coverage, findings. A finding is written to build-fuzz/findings/<target>/;
# keep it in tests/fuzz/reproducers/<target>/ once it is mended, and ctest
# replays it from then on. VORAN_FUZZ_ASAN_ONLY=1 runs the ASan build alone,
# for the whole time.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:?usage: tests/fuzz/run.sh SECONDS [TARGET ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(check_fuzz dram_fuzz voran_fuzz)
asan_only=${VORAN_FUZZ_ASAN_ONLY:-0}

build() {  # build folder, sanitizers, checks left out
  CC=clang CXX=clang++ cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORAN_FUZZ=ON \
    -DVORAN_FUZZ_SANITIZERS="$2" -DVORAN_FUZZ_UNCHECKED="$3" -DBUILD_TESTING=OFF -DVORAN_BENCH=OFF >/dev/null
  cmake --build "$1" -j"$(nproc)" --target "${targets[@]}" >/dev/null
}
build build-fuzz address,undefined ""
# The fast build leaves out UBSan's alignment, null and pointer-overflow
# checks: comparison tracing traced each of their compares as if the engine
# made it (more than half of the traced compares, and of the time of the
# slowest inputs), and the ASan build, which keeps them, runs every input
# the fast build kept.
[ "$asan_only" = 1 ] || build build-fuzz-fast undefined alignment,null,pointer-overflow

fast_seconds=$((seconds * 4 / 5))
asan_seconds=$((seconds - fast_seconds))
[ "$asan_only" != 1 ] || { fast_seconds=0; asan_seconds=$seconds; }

# Absolute paths: a target may change its current directory.
here=$PWD
# One stage of a target: build folder, seconds, log, extra flags. Each runs
# in its findings folder, so that nothing it writes (an artefact, a log)
# lands in the source tree. -timeout: any input is done in well under a
# second.
stage() {
  local t=$1 folder=$2 time=$3 log=$4
  shift 4
  (cd "build-fuzz/findings/$t" &&
    exec "$here/$folder/bin/$t" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$here/build-fuzz/findings/$t/" "$@" \
      "$here/build-fuzz/corpus/$t" "$here/tests/fuzz/corpus/${t%_files}") > "$log" 2>&1
}
run_target() {
  local t=$1
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  if [ "$fast_seconds" -gt 0 ]; then
    stage "$t" build-fuzz-fast "$fast_seconds" "build-fuzz/$t.fast.log" || true
  fi
  stage "$t" build-fuzz "$asan_seconds" "build-fuzz/$t.log" || true
}
for t in "${targets[@]}"; do run_target "$t" & done
wait

# What a log says: executions, per second, coverage.
figures() {
  local log=$1 runs secs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || echo 0)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || echo "cov: ?")
  echo "$runs executions, $(( secs > 0 ? runs / secs : 0 ))/s, $cov"
}
status=0
for t in "${targets[@]}"; do
  found=$(find "build-fuzz/findings/$t" -type f | wc -l)
  [ "$fast_seconds" -eq 0 ] || echo "$t, UBSan: $(figures "build-fuzz/$t.fast.log") (log build-fuzz/$t.fast.log)"
  echo "$t, ASan+UBSan: $(figures "build-fuzz/$t.log") (log build-fuzz/$t.log)"
  echo "$t: $found findings"
  [ "$found" = 0 ] || status=1
done
exit $status
