#!/usr/bin/env bash
# The engine and VORAN on NFSv4.2 and SMB 3.1.1, through the kernel's own
# servers and clients, inside QEMU guests that boot this machine's kernel
# (software emulation: no KVM needed) with this machine's root file system
# shared read-only over 9p under a tmpfs overlay, so that they run the very
# programs just built. The guests have no network device: each server and
# its two clients talk over the guest's own loopback (SMB) or over veth
# pairs to two network namespaces, two NFS client identities (NFS).
#
#   tests/network/qemu_test.sh [BIN]        BIN: the built programs (build/bin)
#
# Runs, one guest each, two guests at a time (GUESTS=N: N), a guest
# started as soon as one ends:
#  - NFSv4.2, kernel nfsd, two clients of their own identities;
#  - SMB 3.1.1, smbd and two cifs mounts (vers=3.1.1,nosharesock,nolease), with
#    Samba's defaults and with strict locking = yes, each with the client's
#    cache=strict (its default) and cache=none.
# In each: dram selftest through the two mounts must say safe, and the
# checks of the network test (glusterfs_test.sh with MOUNTS: the read-back
# both ways, the torture, the VORAN nodes, dram check) must pass. Also the
# cost of a keyed read on NFS and with Samba's defaults, beside the guest's tmpfs, is printed.
# Every guest is stopped by process id at the end, whatever happened.
# Where QEMU or the guest's parts cannot be had it says why and exits 0
# (skipped); with VORAN_REQUIRE_QEMU=1 a skip fails. RUNS="nfs smb:defaults:none"
# picks runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
BIN=$(cd "${1:-build/bin}" && pwd)

skip() {
  echo "qemu test SKIPPED: $*"
  [ "${VORAN_REQUIRE_QEMU:-0}" = 1 ] && exit 1
  exit 0
}

[ "$(id -u)" = 0 ] || skip "needs root (the packages, and the guests' servers run as root)"
[ -x "$BIN/dram" ] && [ -x "$BIN/voran" ] || { echo "no dram/voran in $BIN: build first"; exit 1; }
case "$REPO$BIN" in *[,\ ]*) skip "the source or build path holds a comma or a space (the guest's command line)";; esac
./install-deps.sh --vm >/dev/null 2>&1 || skip "QEMU, the kernel or the servers could not be installed from Debian's packages"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
[ -x /bin/busybox ] && file -L /bin/busybox | grep -q 'statically linked' || skip "no static busybox"
kernel=""
for k in $(ls /boot/vmlinuz-* 2>/dev/null | sort -V); do
  [ -f "/lib/modules/${k#/boot/vmlinuz-}/modules.dep" ] && kernel=$k
done
[ -n "$kernel" ] && [ -r "$kernel" ] || skip "no kernel in /boot with its modules in /lib/modules"
version=${kernel#/boot/vmlinuz-}

work=$(mktemp -d /tmp/voran-qemu.XXXXXX)
guests=()
cleanup() {
  set +e
  for p in "${guests[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${guests[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# The initramfs: static busybox, the init script, and the modules of 9p over
# virtio and of overlayfs, each after the modules it needs. Every other
# module comes from the host's /lib/modules once the overlay is the root.
build_initramfs() {
  local dir=$work/initramfs dep=/lib/modules/$version/modules.dep order=()
  mkdir -p "$dir/bin" "$dir/modules" "$dir/proc" "$dir/sys" "$dir/dev"
  cp /bin/busybox "$dir/bin/"
  ln -s busybox "$dir/bin/sh"
  cp tests/network/vm_init.sh "$dir/init"
  take() {
    local path=$1 name
    name=$(basename "$path")
    for o in "${order[@]}"; do [ "$o" = "$name" ] && return 0; done
    cp "/lib/modules/$version/$path" "$dir/modules/"
    order+=("$name")
  }
  for module in virtio_pci 9pnet_virtio 9p overlay; do
    local path deps
    path=$(awk -F: -v m="/$module.ko" 'substr($1, length($1) - length(m) + 1) == m { print $1; exit }' "$dep")
    [ -n "$path" ] || return 1
    deps=$(awk -F: -v p="$path" '$1 == p { print $2 }' "$dep")
    for d in $(echo "$deps" | tr ' ' '\n' | tac); do take "$d"; done
    take "$path"
  done
  printf '%s\n' "${order[@]}" >"$dir/modules.order"
  (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
}
build_initramfs || skip "the modules of 9p or overlayfs are not in /lib/modules/$version (compressed modules?)"

# Boots one guest in the background for the run named $1 ("nfs", or
# "smb:SETTING:CACHE"), its results in $work/$1.
boot_guest() {
  local run=$1 out=$work/$1
  mkdir -p "$out"
  timeout "${GUEST_TIMEOUT:-900}" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 voran.guest=$REPO/tests/network/vm_guest.sh,$BIN,${run//:/,}" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=out,security_model=none" >"$out/console.log" 2>&1 &
  guests+=($!)
}

# The longest runs first: the others fill the slots as guests end.
runs=(${RUNS:-nfs smb:defaults:strict smb:defaults:none smb:strict-locking:strict smb:strict-locking:none})
slots=${GUESTS:-2}
echo "QEMU $(qemu-system-x86_64 --version | head -1 | awk '{ print $4 }'), kernel $version, ${#runs[@]} guests, $slots at a time"
started=$SECONDS
failed=0
# Prints what the guest of a run said, and counts its failure.
report() {
  local run=$1 out=$work/$1 rc
  echo "== $run ($2 s)"
  sed 's/^/  /' "$out/guest.log" 2>/dev/null || true
  rc=$(cat "$out/guest.rc" 2>/dev/null || echo none)
  if [ "$rc" != 0 ]; then
    echo "FAIL: $run (guest status $rc); the end of its console:"
    tail -n 15 "$out/console.log" | sed 's/^/  | /'
    failed=$((failed + 1))
  fi
}
declare -A run_of=() began_at=()
next=0
while [ "$next" -lt "${#runs[@]}" ] || [ "${#run_of[@]}" -gt 0 ]; do
  while [ "${#run_of[@]}" -lt "$slots" ] && [ "$next" -lt "${#runs[@]}" ]; do
    boot_guest "${runs[next]}"
    run_of[${guests[-1]}]=${runs[next]}
    began_at[${guests[-1]}]=$SECONDS
    next=$((next + 1))
  done
  ended=""
  wait -n -p ended "${!run_of[@]}" || true
  [ -n "$ended" ] || continue
  report "${run_of[$ended]}" $((SECONDS - ${began_at[$ended]}))
  unset "run_of[$ended]"
done
echo "the guests took $((SECONDS - started)) s"
if [ "$failed" != 0 ]; then
  echo "qemu test FAILED ($failed of ${#runs[@]} runs)"
  exit 1
fi
echo "qemu test passed"
