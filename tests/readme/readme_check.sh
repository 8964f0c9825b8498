#!/usr/bin/env bash
# Runs the commands of README.md as a reader would paste them:
#   readme_check.sh README BIN
# Every fenced block opened by ```sh is run, in file order, in one bash
# session whose HOME and working directory are a fresh scratch directory and
# whose PATH starts with BIN (the programs just built), so ~/bbs is a new
# sample host. Each command must end with status 0, or with the status its
# line states in a trailing comment "# exits N". A block right after the
# line <!-- readme-check: skip (WHY) --> is not run (root, a network mount,
# a second machine, an excerpt of a script). A line ending in a backslash
# goes on in the next one. Fails, naming the README's line, on the first
# command that ends otherwise, and when the README's first screen lacks the
# two set-up commands.
set -euo pipefail

readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bin=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "readme check: $*" >&2
  exit 1
}

# The first screen: the set-up commands within the first 40 lines.
for cmd in ./demo.sh ./test.sh; do
  head -40 "$readme" | grep -qF "\`$cmd\`" || fail "$cmd is not on the README's first screen"
done

# The script: each command followed by the test of its status.
script=$scratch/readme.sh
awk '
  function flush() {
    if (cmd == "") return
    want = 0
    if (match(cmd, /#[ ]*exits [0-9]+[ ]*$/)) { w = substr(cmd, RSTART); gsub(/[^0-9]/, "", w); want = w + 0 }
    printf "%s\n", cmd
    printf "__rc=$?; if [ $__rc -ne %d ]; then echo \"README.md:%d: ended with status $__rc, not %d\" >&2; exit 1; fi\n", want, start, want
    ran++
    cmd = ""
  }
  /^```sh[ ]*$/ && !inblock { inblock = 1; run = !skip; skip = 0; next }
  /^```/ && inblock { flush(); inblock = 0; next }
  inblock {
    if (!run) next
    if (cmd == "") start = NR
    line = $0
    if (sub(/\\$/, "", line)) { cmd = cmd line; next }
    cmd = cmd line
    flush()
    next
  }
  /<!-- readme-check: skip/ { skip = 1; next }
  /[^ ]/ { skip = 0 }
  END { if (inblock) { print "README.md: a ```sh block is not closed" > "/dev/stderr"; exit 1 }; printf "echo \"readme check: %d commands ran\"\n", ran }
' "$readme" > "$script"
grep -q '^__rc=' "$script" || fail "no command block of the README is run"

mkdir "$scratch/home"
cd "$scratch/home"
env -u DOS_DRIVE_C -u GTPATH HOME="$scratch/home" PATH="$bin:$PATH" LC_ALL=C bash "$script" ||
  fail "a command of the README did not end as the README says (above)"
