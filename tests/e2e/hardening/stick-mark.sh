#!/usr/bin/env bash
# What a stick's copy mark costs the real `korvendal --daemon`: the largest mark a copy
# writes (its folder 64 levels deep, 65,536 names, over a megabyte), each name a file, on a
# stick that is mounted at start and on one mounted later through the socket. The socket and
# the site serve, the mount answers (each within its client's deadline; the clear's cost is
# measured by bench/mounts), every named file goes within a bound and nothing else does, and
# a real interrupted copy on another stick is still cleared after the start.
# The sticks are folders: in private mount and network namespaces a fake /sys/block lists
# them, the service's mount table is a file of the test's own (bound over its
# /proc/PID/mounts) and fake mount programs edit it.
#   stick-mark.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2" sync
# mount -o OPTS -- DEVICE DIR: the stick's folder is its file system, and the table gains
# its line (appended: the table stays the file bound over the service's mount table).
cat > "$work/bin/mount" <<EOF
#!/bin/sh
while [ "\$1" != "--" ]; do shift; done; shift
echo "\$1 \$2 vfat rw,nosuid,nodev 0 0" >> "$work/mounts"
EOF
chmod +x "$work/bin/mount"
# Removable disks: sdb and sdd mounted at start, sdc for MountUsb.
for d in sdb sdc sdd; do
  mkdir -p "$work/sys/$d/${d}1"
  echo 1 > "$work/sys/$d/removable"
done
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18446, "auto_mount": false,
 "cache": {"fill_interval_hours": 0}}
JSON

# The mark: {"folder":"a/…/a","album":null,"album_new":false,"created":["00000 Aufnahme.mp3",…]}
# and the files it names.
mark="$work/mark"
deep=$(printf 'a/%.0s' $(seq 64))
deep=${deep%/}
seq -f '%05g Aufnahme.mp3' 0 65535 > "$work/names"
{
  printf '{"folder":"%s","album":null,"album_new":false,"created":[' "$deep"
  sed 's/.*/"&"/' "$work/names" | paste -sd, -
  printf ']}'
} > "$mark"

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
deep=$(printf 'a/%.0s' $(seq 64))
deep=${deep%/}
mount --bind "$work/sys" /sys/block
real_mount=$(command -v mount)
media=/run/media/korvendal
for d in sdb sdc; do
  mkdir -p "$media/${d}1/Album" "$media/${d}1/$deep"
  cp "$work/mark" "$media/${d}1/.korvendal-kopie"
  echo "alt" > "$media/${d}1/Album/01.mp3"
  echo "alt" > "$media/${d}1/$deep/fremd.mp3"
  (cd "$media/${d}1/$deep" && xargs -d '\n' touch -- < "$work/names")
done
# A copy cut off on sdd: a new album with one unverified file.
mkdir -p "$media/sdd1/Neu"
echo "halb" > "$media/sdd1/Neu/01.mp3"
echo '{"folder":"","album":"Neu","album_new":true,"created":["Neu/01.mp3"]}' \
  > "$media/sdd1/.korvendal-kopie"
check "the mark is over a megabyte" "yes" \
  "$([ "$(stat -c %s "$media/sdb1/.korvendal-kopie")" -gt 1000000 ] && echo yes || echo no)"
check "the mark's files are there" "65537" "$(ls -A "$media/sdb1/$deep" | wc -l)"

table=$work/mounts
cat /proc/self/mounts > "$table"
for d in sdb sdd; do echo "/dev/${d}1 $media/${d}1 vfat rw,nosuid,nodev 0 0" >> "$table"; done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
trap stop_started EXIT

# The service's own pid keeps the bound table: the shell binds it, then becomes the service.
started=$(now_ms)
KORVENDAL_SOCKET=$sock PATH="$work/bin:$PATH" ASAN_OPTIONS=detect_leaks=0 \
  /bin/sh -c '"$1" --bind "$2" /proc/$$/mounts && shift 2 && exec "$@"' \
  bind "$real_mount" "$table" "$program" --daemon 2>> "$work/daemon.err" &
daemon=$!
up=no
answers_or_ended() {
  if [ "$(ask '"Ping"')" == '"Pong"' ]; then up=yes; return 0; fi
  ! kill -0 "$daemon" 2>/dev/null
}
wait_for answers_or_ended || true
socket_ms=$(($(now_ms) - started))
echo "socket answered after $socket_ms ms (up: $up)"
check "the socket answers" "yes" "$up"
if [ "$up" != yes ]; then
  echo "$passed passed, $failures failed"
  exit 1
fi
site=no
wait_for curl -sS --max-time 5 -k -o /dev/null https://127.0.0.1:18446/healthz 2>/dev/null &&
  site=yes
site_ms=$(($(now_ms) - started))
echo "site answered after $site_ms ms"
check "the site answers" "yes" "$site"
check "site password set" '"Ok"' "$(ask '{"SetPassword":{"gui":false,"password":"web-pw"}}')"
logs() { curl -sS --max-time 30 -k -u ":web-pw" https://127.0.0.1:18446/status; }

# The start-up clear runs behind the socket: wait for both sticks' lines.
large="Unterbrochener Kopiervorgang auf $media/sdb1: 65536 ungeprüfte Datei(en) entfernt"
interrupted="Unterbrochener Kopiervorgang auf $media/sdd1: „Neu“ war nicht fertig – 1 ungeprüfte Datei(en) entfernt"
both_cleared() { logged "$large" && logged "$interrupted"; }
wait_for both_cleared || true
contains "the large mark's files are cleared" "$large" "$(logs)"
lacks "it is no unusable mark" "Unbrauchbare Markierung „.korvendal-kopie“ auf $media/sdb1" "$(logs)"
check "the large mark is gone" "no" "$([ -e "$media/sdb1/.korvendal-kopie" ] && echo yes || echo no)"
check "only the file it did not name stays" "fremd.mp3" "$(ls -A "$media/sdb1/$deep")"
check "the stick's files stay" "alt" "$(cat "$media/sdb1/Album/01.mp3")"
contains "the interrupted copy is cleared after the start" "$interrupted" "$(logs)"
check "its unverified file is gone" "no" "$([ -e "$media/sdd1/Neu" ] && echo yes || echo no)"
check "its mark is gone" "no" "$([ -e "$media/sdd1/.korvendal-kopie" ] && echo yes || echo no)"

# A stick with the same mark mounted through the socket.
t0=$(now_ms)
reply=$(ask '"MountUsb"')
mount_ms=$(($(now_ms) - t0))
echo "MountUsb answered after $mount_ms ms"
check "MountUsb" '"Ok"' "$reply"
large_sdc="Unterbrochener Kopiervorgang auf $media/sdc1: 65536 ungeprüfte Datei(en) entfernt"
wait_for logged "$large_sdc" || true
contains "the mounted stick's mark is cleared" "$large_sdc" "$(logs)"
check "its mark is gone" "no" "$([ -e "$media/sdc1/.korvendal-kopie" ] && echo yes || echo no)"
check "only the file it did not name stays" "fremd.mp3" "$(ls -A "$media/sdc1/$deep")"
check "its files stay" "alt" "$(cat "$media/sdc1/Album/01.mp3")"

check "service still answers" '"Pong"' "$(ask '"Ping"')"
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
