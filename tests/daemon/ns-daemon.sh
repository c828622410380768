#!/bin/sh
# Runs `korvendal --daemon` in a private mount namespace: /etc is an overlay (so that
# /etc/korvendal can exist), /etc/korvendal, /var/cache/korvendal and /run/media are
# bound to folders of the test, and so is /etc/systemd/system, which starts empty: what the
# machine holds there (a drop-in of an installed service) never changes what the test sees.
# Nothing of the real /etc, /var/cache or /run is touched.
# A network namespace of its own keeps the settings site's port off the machine. When TESTDIR
# holds a file `mounts`, the service reads it as its mount table (sticks at folders of the test);
# a folder `sys-block`, it sees that as /sys/block; a program `in-namespace`, that runs first,
# inside the namespaces (a peer on the namespace's own loopback). TESTDIR/cache may be a link to
# the folder the cache is to lie in.
# Usage: ns-daemon.sh PROGRAM TESTDIR [ARGS...]   (TESTDIR holds etc/ cache/ media/ bin/ systemd/)
set -eu
program=$1
dir=$2
shift 2
mkdir -p "$dir/etc" "$dir/cache" "$dir/media" "$dir/bin" "$dir/ovl/upper" "$dir/ovl/work"
exec unshare -m -n --propagation private -- /bin/sh -c '
  set -eu
  dir=$1; program=$2; shift 2
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/ovl/upper,workdir=$dir/ovl/work" /etc
  mkdir -p /etc/korvendal
  mount --bind "$dir/etc" /etc/korvendal
  mkdir -p /etc/systemd/system "$dir/systemd"
  mount --bind "$dir/systemd" /etc/systemd/system
  mount -t tmpfs tmpfs /var/cache
  mkdir -p /var/cache/korvendal
  mount --bind "$dir/cache" /var/cache/korvendal
  mount -t tmpfs tmpfs /run
  mkdir -p /run/media
  mount --bind "$dir/media" /run/media
  if [ -d "$dir/sys-block" ]; then mount --bind "$dir/sys-block" /sys/block; fi
  if [ -x "$dir/in-namespace" ]; then "$dir/in-namespace"; fi
  # The shell becomes the service: its pid keeps the bound table.
  if [ -f "$dir/mounts" ]; then mount --bind "$dir/mounts" /proc/$$/mounts; fi
  PATH="$dir/bin:$PATH" exec "$program" "$@"
' ns-daemon "$dir" "$program" "$@"
