#!/usr/bin/env bash
# The installed programs, as a user gets them:
#   package_test.sh install BUILD VERSION PROGRAM...   cmake --install into a fresh prefix
#   package_test.sh deb BUILD VERSION PROGRAM...       cpack -G DEB, its control data, dpkg -x
#   package_test.sh tgz BUILD VERSION PROGRAM...       cpack -G TGZ, unpacked
# PROGRAM... are the programs the build makes (voran, dram, voran-report).
# Each mode checks the tree it gets file by file and runs the programs in it
# on the sample host; deb also reads the man pages with man -l and runs the
# example logoff script through its four branches.
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
version=$3
shift 3
programs=("$@")
srcdir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package test ($mode): $*" >&2
  exit 1
}

# Every file the installation holds, relative to its prefix.
expected_files() {
  local p
  for p in "${programs[@]}"; do
    echo "bin/$p"
    echo "share/man/man1/$p.1.gz"
  done
  cat <<'EOF'
share/bash-completion/completions/dram
share/doc/voran/README.md
share/doc/voran/changelog.gz
share/doc/voran/copyright
share/doc/voran/examples/logoff.sh
EOF
  (cd "$srcdir/docs" && ls -1 -- *.md *.png) | sed 's|^|share/doc/voran/docs/|'
}

has_program() {  # NAME
  local p
  for p in "${programs[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}

check_files() {  # PREFIX
  local listed
  listed=$(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  diff -u <(expected_files | LC_ALL=C sort) <(echo "$listed") >&2 || fail "files under $1 differ from the expected (- expected, + found)"
  local p
  for p in "${programs[@]/#/bin/}" share/doc/voran/examples/logoff.sh; do
    [ -x "$1/$p" ] || fail "$p is not executable"
  done
  zcat "$1/share/doc/voran/changelog.gz" | head -1 | grep -q "^voran ($version) " ||
    fail "the changelog's latest entry is not for $version"
}

# The caller of the sample host, foreseen by voran-report, moves up from T to
# N, the log says so, the record reads back with N, USER.CTL checks clean,
# and the tools tell their version. The host is left in $host.
host=
run_sample_host() {  # BINDIR
  local bin=$1 node code=0
  host=$(mktemp -d "$work/host.XXXX")
  node=$(mktemp -d "$work/node.XXXX")
  "$bin/dram" sample-host "$host" >/dev/null || fail "dram sample-host failed"
  if has_program voran-report; then
    DOS_DRIVE_C="$host" GTPATH='C:\GT' "$bin/voran-report" /C3 /ATN --format csv >"$work/report.csv" ||
      fail "voran-report on the sample host failed"
    grep -Eq '^DALE HARKER,[0-9]+,137,T,3,N,false,1,up,' "$work/report.csv" ||
      fail "voran-report does not foresee DALE HARKER's move up: $(grep 'DALE HARKER' "$work/report.csv")"
    [ "$("$bin/voran-report" --version)" = "voran-report $version" ] ||
      fail "voran-report --version does not print voran-report $version"
  fi
  (cd "$node" && DOS_DRIVE_C="$host" GTPATH='C:\GT' "$bin/voran" /C3 /ATN >"$work/voran.out") || code=$?
  [ "$code" = 1 ] || fail "voran on the sample host: exit $code, expected 1: $(cat "$work/voran.out")"
  grep -q 'DALE HARKER *T->N' "$host/GT/LOGS/VORAN.LOG" || fail "no log line for the move in VORAN.LOG"
  DOS_DRIVE_C="$host" "$bin/dram" read 'C:\GT\USER' 'DALE HARKER' | grep -Eq '^level +N$' ||
    fail "the record of DALE HARKER does not read back with level N"
  "$bin/dram" check "$host/GT/USER" >/dev/null || fail "dram check of USER.CTL found faults"
  [ "$("$bin/dram" --version)" = "dram $version" ] || fail "dram --version does not print dram $version"
}

# Each page formats without a warning, carries the project's version, and
# has its sections. The user's man settings and locale stay out of it.
check_man_pages() {  # MANDIR
  local page out err
  for page in "$1"/*.1.gz; do
    out=$(env -u MANOPT -u MANPAGER -u PAGER LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err") ||
      fail "man -l $page failed"
    err=$(cat "$work/man.err")
    [ -z "$err" ] || fail "man -l $page warned: $err"
    grep -q "^VORAN $version " <<<"$out" || fail "$page does not show the version $version"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
      grep -q "^$section\$" <<<"$out" || fail "$page has no $section section"
    done
  done
}

# The installed completion, loaded as bash-completion loads it, offers the
# unpacked dram's commands and a database of the sample host by its base name.
check_completion() {  # PREFIX
  local got
  got=$(cd "$host/GT" && bash -c 'source "$1"; complete -p dram >/dev/null || exit 1
    complete_last() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _dram; printf "%s\n" "${COMPREPLY[@]}"; }
    complete_last "$2" ""; complete_last "$2" check US' _ "$1/share/bash-completion/completions/dram" "$1/bin/dram") ||
    fail "the completion file does not define the completion of dram"
  local want
  for want in backup check sample-host --version USER; do
    grep -qx -- "$want" <<<"$got" || fail "the completion does not offer $want: $got"
  done
}

# The example logoff script, run as node 1 of the sample host after
# run_sample_host moved its caller up, takes each branch: the caller moves
# down (/C9: fewer than nine areas), stays, moves up again, and a run that
# cannot find the host ends the script with status 1.
check_logoff_script() {  # PREFIX
  local prefix=$1
  mkdir "$work/node1"
  local options home want_status want_text status text
  while IFS='|' read -r options home want_status want_text; do
    status=0
    text=$(PATH="$prefix/bin:$PATH" BBS_ROOT="$host" BBS_HOME="$home" NODE_DIR="$work/node1" \
             VORAN_OPTIONS="$options" sh "$prefix/share/doc/voran/examples/logoff.sh" 1 2>&1) || status=$?
    [ "$status" = "$want_status" ] || fail "logoff.sh with $options in $home: status $status, expected $want_status: $text"
    grep -q "$want_text" <<<"$text" || fail "logoff.sh with $options in $home: no '$want_text' in: $text"
  done <<'EOF'
/C9 /ATN|C:\GT|0|node 1: the caller's access level moved down
/C9 /ATN|C:\GT|0|Nil change
/C3 /ATN|C:\GT|0|node 1: the caller's access level moved up
/C3 /ATN|C:\NOWHERE|1|node 1: voran failed
EOF
  [ "$(grep -c 'DALE HARKER' "$host/GT/LOGS/VORAN.LOG")" = 3 ] || fail "the log does not hold the three moves: $(cat "$host/GT/LOGS/VORAN.LOG")"
  status=0
  # A node without its directory is told how to make one, and voran is not
  # run; the command it gives holds a directory with a blank as one word.
  text=$(PATH="$prefix/bin:$PATH" BBS_ROOT="$host" NODE_DIR="$work/node 2" \
           sh "$prefix/share/doc/voran/examples/logoff.sh" 2 2>&1) || status=$?
  [ "$status" = 1 ] || fail "logoff.sh for a missing node directory: status $status: $text"
  grep -qF "install -d -o $(id -un) '$work/node 2'" <<<"$text" || fail "logoff.sh does not say how to create the node directory: $text"
}

check_deb() {
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.out" 2>&1 ||
    fail "cpack -G DEB failed: $(cat "$work/cpack.out")"
  local deb
  deb=$(echo "$work"/pkg/*.deb)
  [ -f "$deb" ] || fail "cpack made no .deb"
  local arch
  arch=$(dpkg --print-architecture)
  [ "$(basename "$deb")" = "voran_${version}_$arch.deb" ] || fail "the package is named $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Package)" = voran ] || fail "Package is not voran"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libstdc++6; do
    grep -q "\\b$lib (>= " <<<"$depends" || fail "Depends ($depends) lacks a versioned $lib"
  done
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || fail "the Description has no long part"
  dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1 } END { exit bad }' || fail "files in the package not owned by root"

  dpkg -x "$deb" "$work/root"
  check_files "$work/root/usr"
  run_sample_host "$work/root/usr/bin"
  check_man_pages "$work/root/usr/share/man/man1"
  check_completion "$work/root/usr"
  check_logoff_script "$work/root/usr"
}

check_tgz() {
  cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$work/pkg" >"$work/cpack.out" 2>&1 ||
    fail "cpack -G TGZ failed: $(cat "$work/cpack.out")"
  local tgz=$work/pkg/voran-$version-Linux.tar.gz
  [ -f "$tgz" ] || fail "cpack made no $(basename "$tgz")"
  mkdir "$work/root"
  tar -xzf "$tgz" -C "$work/root"
  check_files "$work/root/voran-$version-Linux"
  run_sample_host "$work/root/voran-$version-Linux/bin"
}

check_install() {
  cmake --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.out")"
  check_files "$work/prefix"
  run_sample_host "$work/prefix/bin"
}

case $mode in
  install) check_install ;;
  deb) check_deb ;;
  tgz) check_tgz ;;
  *) fail "unknown mode" ;;
esac
