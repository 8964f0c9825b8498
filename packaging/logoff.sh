#!/bin/sh
# An example logoff script for one node of a Linux bulletin-board host: the
# host runs it after each caller leaves, as a DOS node runs its logoff batch
# file. Copy it, set the four settings below, and have node N run
#
#     logoff.sh N
#
# Each setting may also come from the environment.

node=${1:?usage: logoff.sh NODE}

# The Linux directory holding the host's files, seen by voran as drive C:.
BBS_ROOT=${BBS_ROOT:-/srv/bbs}
# The host's home directory (GT.CNF, GTUSER.BBS, GTMDIR.BBS, VORAN.CTL) as a
# DOS path on that drive.
BBS_HOME=${BBS_HOME:-'C:\GT'}
# The node's own working directory: voran's start-up test of the byte-range
# locks makes a probe file in the current directory, so two nodes must not
# share one.
NODE_DIR=${NODE_DIR:-/var/lib/voran/node$node}
# The trigger and the level pairs.
VORAN_OPTIONS=${VORAN_OPTIONS:-/C5 /ATN}

if ! cd "$NODE_DIR" 2>/dev/null; then
  echo "node $node: the node directory $NODE_DIR is missing; create it once, as root," >&2
  echo "owned by the user the board runs as (here $(id -un)):" >&2
  echo "    install -d -o $(id -un) '$NODE_DIR'" >&2
  exit 1
fi
export DOS_DRIVE_C="$BBS_ROOT" GTPATH="$BBS_HOME"

# The options are split at blanks on purpose; no file name is globbed.
set -f
# shellcheck disable=SC2086
voran $VORAN_OPTIONS
status=$?
set +f

# Replace the echo lines with what the board should do: post a bulletin,
# mail the caller, page the sysop.
case $status in
  0) ;;  # nothing changed, or the caller is exempt
  1) echo "node $node: the caller's access level moved up" ;;
  2) echo "node $node: the caller's access level moved down" ;;
  99) echo "node $node: voran failed; its message is above" >&2
      exit 1 ;;
  *) echo "node $node: voran ended with the unexpected status $status" >&2
     exit 1 ;;
esac
exit 0
