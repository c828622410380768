#!/usr/bin/env bash
# Members of the socket's group flood the service with `Delete` lines of 1 MiB that name
# nothing but empty names, on a stick: the real `korvendal --daemon` in private mount and
# network namespaces, its mount table showing a vfat stick at a folder of the test, members as
# real uids (setpriv, nobody with the group), bounded in count and time. Every reply is short
# (its error list counted after 20), the service goes on answering, and its resident memory
# above idle stays within the bound the socket's budget holds: the 48 MiB it charges, and
# what the allocator keeps of the connections it closed (measured +47 to +60 MiB).
#   delete-flood.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2"
mkdir -p "$work"/member
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18447, "auto_mount": false, "cache": {"fill_interval_hours": 0}}
JSON
# A complete line of 1 MiB naming the empty name again and again.
python3 -c '
import sys
line = "{\"Delete\":{\"root\":\"/run/media/korvendal/sdb1\",\"names\":[\"\""
body = ",\"\"" * ((1048576 - len(line) - 8) // 3)
sys.stdout.write(line + body + "]}}\n")' > "$work/line"

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
gid=$(socket_group)
chown 65534 "$work/member"
mkdir -p /run/media/korvendal/sdb1
ask_seconds=30
trap stop_started EXIT
start_service
check "service answers" '"Pong"' "$(ask '"Ping"')"
# The service's mount table shows the folder as a vfat stick.
printf '/dev/sdb1 /run/media/korvendal/sdb1 vfat rw,nosuid,nodev 0 0\n' > "$work/mounts"
mount --bind "$work/mounts" "/proc/$daemon/mounts"
check "the stick is listed" '{"Usb":[{"device":"/dev/sdb1","mountpoint":"/run/media/korvendal/sdb1","fstype":"vfat"}]}' \
  "$(ask '"ListUsb"')"

kib() { awk "/$1/ {print \$2}" "/proc/$daemon/status"; }
# Idle once its start-up work is done: two readings half a second apart within 1 MiB.
settled() {
  local a b
  a=$(kib VmRSS)
  sleep 0.5
  b=$(kib VmRSS)
  [ $((a - b)) -lt 1024 ] && [ $((b - a)) -lt 1024 ]
}
wait_for settled || true
idle=$(kib VmRSS)
echo 5 > "/proc/$daemon/clear_refs"
# 64 members, each sending the line three times, one after the other; every reply is noted
# in the member's own file.
members=()
for m in $(seq 1 64); do
  setpriv --reuid=65534 --regid=65534 --groups="$gid" /bin/sh -c '
    for _ in 1 2 3; do
      [ -e "$1/stop" ] && break
      socat -t 60 - "UNIX-CONNECT:$2" < "$1/line" >> "$1/member/$3" 2>/dev/null || true
    done' flood "$work" "$sock" "$m" &
  members+=($!)
done
wait "${members[@]}" 2>/dev/null || true
peak=$(kib VmHWM)
above=$(( (peak - idle) / 1024 ))
echo "resident memory: $((idle / 1024)) MiB idle, peak $((peak / 1024)) MiB during the flood (+$above MiB)"
replies=$(cat "$work"/member/* | awk 'END {print NR}')
long=$(cat "$work"/member/* | awk 'length($0) > 65536' | wc -l)
counted=$(cat "$work"/member/* | grep -c '^{"Deleted":.*"… und [0-9]* weitere"\]}}$' || true)
echo "$replies replies, $long of them longer than 64 KiB, $counted with the errors counted"
# Without the budget the 192 lines alone would take 192 MiB and more.
check "peak resident memory above idle at most 80 MiB" "yes" "$([ "$above" -le 80 ] && echo yes || echo no)"
check "some members were answered" "yes" "$([ "$replies" -gt 0 ] && echo yes || echo no)"
check "no reply is longer than 64 KiB" "0" "$long"
check "every reply lists 20 errors and counts the rest" "$replies" "$counted"
check "service still answers" '"Pong"' "$(ask '"Ping"')"
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
