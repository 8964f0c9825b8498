#!/bin/bash
# The guest's part of qemu_test.sh, run as root inside the test guest: the
# server and its two clients on this guest alone, then the checks of the
# network test (glusterfs_test.sh with MOUNTS) on the two mounts, and the
# cost of a keyed read on the first mount beside the guest's tmpfs.
#
#   vm_guest.sh BIN smb SAMBA_SETTING CACHE     SAMBA_SETTING: defaults or strict-locking
#   vm_guest.sh BIN nfs                         CACHE: strict or none
set -uo pipefail
cd "$(dirname "$0")/../.."
BIN=$1
kind=$2
work=/tmp/voran-vm
mkdir -p "$work"
m1=/mnt/one m2=/mnt/two
mkdir -p "$m1" "$m2"
ip link set lo up

smb_up() {
  local setting=$1 cache=$2 extra=""
  [ "$setting" = strict-locking ] && extra="strict locking = yes"
  modprobe cifs || return 1
  mkdir -p /srv/share "$work/samba"
  mount -t tmpfs tmpfs /srv/share
  cat >"$work/smb.conf" <<CONF
[global]
  server role = standalone server
  interfaces = 127.0.0.1/8
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  server min protocol = SMB3_11
  private dir = $work/samba
  lock directory = $work/samba
  state directory = $work/samba
  cache directory = $work/samba
  pid directory = $work/samba
  ncalrpc dir = $work/samba/ncalrpc
  log file = $work/samba/log.%m
  passdb backend = tdbsam
  load printers = no
[share]
  path = /srv/share
  read only = no
  $extra
CONF
  printf 'voran\nvoran\n' | smbpasswd -c "$work/smb.conf" -s -a root >/dev/null 2>&1
  smbd -D -s "$work/smb.conf" || return 1
  local options="vers=3.1.1,nosharesock,nolease,cache=$cache,username=root,password=voran"
  for _ in $(seq 50); do
    mount -t cifs //127.0.0.1/share "$m1" -o "$options" 2>"$work/mount.err" && break
    sleep 0.2
  done
  mountpoint -q "$m1" || { cat "$work/mount.err"; return 1; }
  mount -t cifs //127.0.0.1/share "$m2" -o "$options"
}

# The NFS server on a tmpfs, and two clients, each in a network namespace
# of its own with a host name of its own, joined to the server by a veth
# pair: two NFSv4.2 client identities, as two machines have (two mounts in
# one namespace would share one, and the server would recall nothing
# between them).
nfs_up() {
  modprobe -a nfsd nfsv4 veth || return 1
  mkdir -p /srv/export /var/lib/nfs/v4recovery
  mount -t tmpfs tmpfs /srv/export
  mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo "/srv/export 10.0.0.0/8(rw,sync,no_root_squash,no_subtree_check,fsid=0,insecure)" >/etc/exports
  exportfs -ra || return 1
  rpc.mountd --no-udp -N 3 || return 1
  rpc.nfsd --no-udp -N 3 4 || return 1
  local i m
  for i in 1 2; do
    ip netns add "c$i"
    ip link add "h$i" type veth peer name "g$i" netns "c$i"
    ip addr add "10.0.$i.1/24" dev "h$i"
    ip link set "h$i" up
    ip -n "c$i" addr add "10.0.$i.2/24" dev "g$i"
    ip -n "c$i" link set "g$i" up
    ip -n "c$i" link set lo up
    m=$m1
    [ "$i" = 2 ] && m=$m2
    nsenter --net="/run/netns/c$i" unshare --uts sh -c \
      "hostname voran-client$i && mount -t nfs4 -o vers=4.2,hard 10.0.$i.1:/ $m" || return 1
  done
}

case $kind in
  nfs) nfs_up || { echo "the NFS server or its mounts would not come up:"; dmesg | tail -n 20; exit 1; }
       echo "kernel nfsd and client $(uname -r), NFSv4.2, two client identities" ;;
  smb) smb_up "$3" "$4" || {
         echo "the SMB server or its mounts would not come up:"
         grep -h -i -E "status|fail|denied|error|share" "$work"/samba/log.* 2>/dev/null | grep -v account_policy | tail -n 40
         dmesg | grep -i cifs | tail -n 20
         exit 1
       }
       echo "Samba $(smbd -V | awk '{ print $2 }') ($3), cifs vers=3.1.1,nosharesock,nolease,cache=$4" ;;
esac
mount | grep -E "$m1|$m2"
[ "$kind" = nfs ] && echo "the server knows $(ls /proc/fs/nfsd/clients | wc -l) clients"
# The client's and the server's defaults get the whole torture and VORAN
# run; the other settings a shorter one, to keep the test in its time.
if [ "$kind" = smb ] && [ "$3-$4" != defaults-strict ]; then
  export OPS=60 VORAN_RUNS=6 ROUNDS=10
fi
rc=0
MOUNTS="$m1 $m2" tests/network/glusterfs_test.sh "$BIN" || rc=$?
# The cost of a read on NFS and with Samba's defaults (strict locking costs
# the client nothing more); 200 reads, since on SMB each takes tens of
# milliseconds under emulation.
if [ -x "$BIN/shared_fs_bench" ] && { [ "$kind" = nfs ] || [ "$3" = defaults ]; }; then
  mkdir -p "$work/bench" "$m1/bench"
  "$BIN/shared_fs_bench" --reads 200 "the guest's tmpfs=$work/bench" "the mount=$m1/bench" | sed 's/^/  /'
fi
exit "$rc"
