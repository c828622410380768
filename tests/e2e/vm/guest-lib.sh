# Sourced by the scripts the guest runs (as root, in its own root: the host's read-only root
# under a tmpfs overlay, so the system's paths are the host's; the test's own folders are
# below /kv). Results go to the host on the second serial port: "ok …", "FAIL …", "note …",
# "skip …", and "verdict N" at the end.
exec 3> /dev/ttyS1
stty -F /dev/ttyS1 raw -echo 2> /dev/null || true

# How many times slower than a quiet machine the guest runs: the host's measure (kv.slow) or
# the guest's own, whichever is more (a shell loop that takes about a second in a quiet
# guest). Every wait for a state is capped at its quiet time times this: `scaled SECONDS`.
guest_slowness() {
  local host=1 w start end ms f
  for w in $(cat /proc/cmdline); do case "$w" in kv.slow=*) host=${w#kv.slow=} ;; esac; done
  start=${EPOCHREALTIME/./}
  for ((i = 0; i < 100000; i++)); do :; done
  end=${EPOCHREALTIME/./}
  ms=$(((end - start) / 1000))
  f=$(((ms + 999) / 1000))
  [ "$f" -ge "$host" ] || f=$host
  [ "$f" -le 8 ] || f=8
  echo "$f $ms"
}
read -r slow calibration_ms <<< "$(guest_slowness)"
scaled() { echo $(($1 * slow)); }

say() { printf '%s\n' "$*" >&3; }
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then say "ok   $1"; else say "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
contains() {  # contains NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) say "ok   $1" ;;
    *) say "FAIL $1: [$2] not in [$3]"; failures=$((failures + 1)) ;;
  esac
}
lacks() {  # lacks NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) say "FAIL $1: [$2] in [$3]"; failures=$((failures + 1)) ;;
    *) say "ok   $1" ;;
  esac
}
finish() {
  say "verdict $failures"
  exit 0
}

# The service's writable places, each a tmpfs of the guest's own; loopback up; stand-ins for
# systemctl and firewall-cmd.
guest_places() {
  local p
  for p in /etc/korvendal /run /var/cache/korvendal /var/lib/korvendal /tmp /media; do
    mkdir -p "$p"
    mount -t tmpfs -o mode=0755 tmpfs "$p"
  done
  ip link set lo up
  mkdir -p /tmp/bin
  for p in systemctl firewall-cmd udevadm; do
    printf '#!/bin/sh\nexit 0\n' > "/tmp/bin/$p"
    chmod +x "/tmp/bin/$p"
  done
}

sock=/run/korvendal.sock
# ask LINE [SECONDS]: one request on the service's socket, its reply line.
ask() { printf '%s\n' "$1" | socat -t "$(scaled "${2:-10}")" - "UNIX-CONNECT:$sock" 2>&1 || true; }

# json_get KEY: the first value named KEY anywhere in the JSON read from stdin (strings
# bare, everything else as JSON; "null" when absent).
json_get() {
  python3 -c '
import json, sys
def find(v, k):
    if isinstance(v, dict):
        if k in v: return v[k]
        v = list(v.values())
    if isinstance(v, list):
        for x in v:
            r = find(x, k)
            if r is not None: return r
    return None
try:
    r = find(json.loads(sys.stdin.read()), sys.argv[1])
except Exception:
    r = None
print(r if isinstance(r, str) else json.dumps(r, ensure_ascii=False))
' "$1"
}

# json_str TEXT: TEXT as a JSON string.
json_str() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$1"; }

# start_service PROGRAM: the real service in the background, up once its socket answers.
start_service() {
  KORVENDAL_SOCKET=$sock PATH="/tmp/bin:$PATH" "$1" --daemon >> /tmp/daemon.err 2>&1 &
  daemon=$!
  local _
  for _ in $(seq 1 "$(scaled 300)"); do
    [ "$(ask '"Ping"' 2)" == '"Pong"' ] && return 0
    kill -0 "$daemon" 2> /dev/null || break
    sleep 0.2
  done
  say "FAIL the service answers on its socket"
  tail -20 /tmp/daemon.err >&3
  failures=$((failures + 1))
  finish
}

# stick_mount LABEL [SECONDS]: where the service mounted the stick with that label (nothing when
# it has not within the time).
stick_mount() {
  local label=$1 i dev mp
  for i in $(seq 1 $(($(scaled "${2:-60}") * 2))); do
    while read -r dev mp _; do
      case "$dev" in /dev/sd*) ;; *) continue ;; esac
      if [ "$(blkid -o value -s LABEL "$dev" 2> /dev/null)" == "$label" ]; then
        echo "$mp"
        return 0
      fi
    done < /proc/mounts
    sleep 0.5
  done
  return 1
}

# wait_copy [SECONDS]: waits until the running copy is over; prints the last Status reply.
wait_copy() {
  local i reply
  for i in $(seq 1 $(($(scaled "${1:-300}") * 5))); do
    reply=$(ask '"Status"')
    [ "$(json_get active <<< "$reply")" == "false" ] && break
    sleep 0.2
  done
  printf '%s\n' "$reply"
}
