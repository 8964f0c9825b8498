#!/usr/bin/env bash
# Runs each fuzz target (or those named) for SECONDS seconds, all at once:
#   tests/fuzz/run.sh SECONDS [check_fuzz|dram_fuzz|voran_fuzz ...]
# Builds them with clang (-fsanitize=fuzzer,address,undefined) in
# build-fuzz/, starts each from its seed corpus in the tree and a working
# corpus of its own (build-fuzz/corpus/<target>), and prints each one's
# executions, coverage and findings. A finding is written to
# build-fuzz/findings/<target>/; keep it in tests/fuzz/reproducers/<target>/
# once it is mended, and ctest replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:?usage: tests/fuzz/run.sh SECONDS [TARGET ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(check_fuzz dram_fuzz voran_fuzz)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORAN_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVORAN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null

# Absolute paths: a target may change its current directory.
here=$PWD
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  # -timeout: any input is done in well under a second. Each runs in its
  # findings folder, so that nothing it writes (an artefact, a log) lands in
  # the source tree.
  (cd "build-fuzz/findings/$t" &&
    exec "$here/build-fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$here/build-fuzz/findings/$t/" "$here/build-fuzz/corpus/$t" "$here/tests/fuzz/corpus/${t%_files}") \
    > "build-fuzz/$t.log" 2>&1 &
done
status=0
wait || status=$?
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$t.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "build-fuzz/$t.log" | tail -1 || echo "cov: ?")
  found=$(find "build-fuzz/findings/$t" -type f | wc -l)
  echo "$t: $runs executions, $cov, $found findings (log build-fuzz/$t.log)"
  [ "$found" = 0 ] || status=1
done
exit $status
