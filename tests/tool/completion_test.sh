#!/usr/bin/env bash
# The bash completion of dram, run against the built program: commands,
# options, option values and base names as a sysop's TAB offers them.
# Usage: completion_test.sh DRAM_BIN COMPLETION_FILE
set -uo pipefail
dram=$1
source "$2"
failures=0

# offers "expected words, one per line" word...: completes the last word.
offers() {
  local expected=$1
  shift
  COMP_WORDS=("$dram" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  _dram
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  if [[ $got != "$(printf '%s' "$expected" | sort)" ]]; then
    echo "FAIL: dram $*: got [${got//$'\n'/ }], expected [${expected//$'\n'/ }]"
    failures=$((failures + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir areas
: > USER.CTL; : > USER.IDX; : > notes.txt

offers $'export' exp
offers $'backup' back
offers $'--version' --v
offers $'--replace' import USER in.jsonl --rep
offers $'--read-only' read USER "JANE DOE" --read
offers $'--json' stats USER --js
offers $'--with-secrets' export USER --with
offers $'user\nmsg' check X --kind ''
offers $'jsonl\ncsv' export USER --format ''
offers '' set USER "JANE DOE" --level ''
offers $'USER' check --repair US  # a flag takes no value
offers $'USER' check US
offers $'areas/' check ar
offers $'USER\nareas/\nnotes.txt' import ''

# Every command of the help is offered first.
for command in create add read set delete undelete rebuild check recover stats dump backup export import sample-host; do
  offers "$command" "$command"
done

if (( failures > 0 )); then
  echo "$failures completion checks failed"
  exit 1
fi
echo "completion: all checks passed"
