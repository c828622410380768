#!/bin/sh
# Runs `korvendal --daemon` the way bench_copyjob measures it: in private mount and network
# namespaces, with the machine's tables replaced by the bench's own (DIR/mounts as the mount
# table, DIR/sys-block as /sys/block), its cache at CACHE, its sticks below DIR/media, and
# rclone serving CACHE as the Nextcloud server on the namespace's own loopback (its pid in
# DIR/rclone.pid; its output is dropped: its HTTP server writes a line for every listing a
# client stops reading). Nothing of the machine's /etc, /var/cache, /run, /sys or ports is
# touched.
# Usage: ns-copy-road.sh PROGRAM DIR CACHE
set -eu
program=$1
dir=$2
cache=$3
mkdir -p "$dir/etc" "$dir/media" "$dir/bin" "$dir/systemd" "$dir/ovl/upper" "$dir/ovl/work"
exec unshare -m -n --propagation private -- /bin/sh -c '
  set -eu
  dir=$1; program=$2; cache=$3
  ip link set lo up
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/ovl/upper,workdir=$dir/ovl/work" /etc
  mkdir -p /etc/korvendal /etc/systemd/system
  mount --bind "$dir/etc" /etc/korvendal
  mount --bind "$dir/systemd" /etc/systemd/system
  mount -t tmpfs tmpfs /var/cache
  mkdir -p /var/cache/korvendal
  mount --bind "$cache" /var/cache/korvendal
  mount -t tmpfs tmpfs /run
  mkdir -p /run/media
  mount --bind "$dir/media" /run/media
  mount --bind "$dir/sys-block" /sys/block
  rclone serve webdav /var/cache/korvendal --addr 127.0.0.1:18091 \
    --baseurl /remote.php/dav/files/kiosk --user kiosk --pass app-pw --config /dev/null \
    --log-level ERROR --read-only > /dev/null 2>&1 &
  echo $! > "$dir/rclone.pid"
  # The shell becomes the service: its pid keeps the bound table.
  mount --bind "$dir/mounts" /proc/$$/mounts
  PATH="$dir/bin:$PATH" exec "$program" --daemon
' ns-copy-road "$dir" "$program" "$cache"
