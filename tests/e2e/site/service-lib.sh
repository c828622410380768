# Shared by the scripts that run the real service: sourced before they enter private mount and
# network namespaces (service_work, dav_event, enter_namespaces) and again inside them (the rest).
service_lib=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=../../support/wait.sh
source "$(dirname "$service_lib")/../../support/wait.sh"

# service_work PROGRAM WORK [STAND_IN...]: the program under test and the work folder as $program
# and $work. Ends the script as skipped where private namespaces cannot be had; makes WORK afresh
# with the folders the service's private roots take, and stand-ins that do nothing for
# systemctl, firewall-cmd and each STAND_IN in WORK/bin.
service_work() {
  program=$1
  work=$2
  local f
  shift 2
  if ! unshare -m -n --propagation private true 2>/dev/null; then
    echo "SKIP: no private namespaces here"
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work"/{etc,cache,media,bin,ovl/upper,ovl/work}
  for f in systemctl firewall-cmd "$@"; do
    printf '#!/bin/sh\nexit 0\n' > "$work/bin/$f"
    chmod +x "$work/bin/$f"
  done
}

# dav_event WORK COUNT: one event on the test's Nextcloud folder WORK/dav, with COUNT recordings
# of 4 MiB.
dav_event() {
  local event="$1/dav/Gottesdienste/2024-03-10 Gottesdienst" i
  mkdir -p "$event"
  echo '{}' > "$event/Gottesdienst.json"
  for i in $(seq 1 "$2"); do head -c $((4 << 20)) /dev/zero > "$event/0$i Teil.mp3"; done
}

# enter_namespaces [ARG...]: the rest of the script, the here-document on standard input, run by
# bash in private mount and network namespaces with this library, $program, $work and each ARG as
# its arguments. That part starts with `source "$1"` and `inside_namespaces "$@"`.
# shellcheck disable=SC2120 # most scripts give no ARG
enter_namespaces() {
  exec unshare -m -n --propagation private -- /bin/bash -s "$service_lib" "$program" "$work" "$@"
}

# inside_namespaces LIB PROGRAM WORK [ARG...]: $program and $work again inside the namespaces, and
# the service's private roots there (private_service_roots).
inside_namespaces() {
  program=$2
  work=$3
  private_service_roots "$work"
}

# socket_group: the gid of the socket's group "korvendal", added to the private /etc where the
# machine has none.
socket_group() {
  local gid
  gid=$(getent group korvendal | cut -d: -f3 || true)
  if [ -z "$gid" ]; then
    gid=4711
    echo "korvendal:x:$gid:" >> /etc/group
  fi
  echo "$gid"
}

# private_service_roots WORK: /etc/korvendal, /var/cache/korvendal and /run become the
# test's own folders, and so does /etc/systemd/system, which starts empty whatever the
# machine holds there; /etc is an overlay so that those folders can be made.
private_service_roots() {
  local work=$1
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/ovl/upper,workdir=$work/ovl/work" /etc
  mkdir -p /etc/korvendal
  mount --bind "$work/etc" /etc/korvendal
  mkdir -p /etc/systemd/system "$work/systemd"
  mount --bind "$work/systemd" /etc/systemd/system
  mount -t tmpfs tmpfs /var/cache
  mkdir -p /var/cache/korvendal
  mount --bind "$work/cache" /var/cache/korvendal
  mount -t tmpfs tmpfs /run
  ip link set lo up
}

# The service's socket in the namespaces, and one request line on it as root (ask) or as a
# member, nobody with the socket's group $gid (as_member); each waits at most $ask_seconds for its
# reply (a bound for a service that hangs, far above a loaded machine's answer).
sock=/run/korvendal.sock
ask_seconds=60
ask() { printf '%s\n' "$1" | socat -t "$ask_seconds" - "UNIX-CONNECT:$sock" 2>&1 || true; }
as_member() {
  printf '%s\n' "$1" | setpriv --reuid=65534 --regid=65534 --groups="$gid" \
    socat -t "$ask_seconds" - "UNIX-CONNECT:$sock" 2>&1 || true
}

# start_service [NAME=VALUE...] [COMMAND ARGS... --]: the real service ($program --daemon) in the
# background, run through COMMAND where one is given, with its socket at $sock, the stand-ins of
# $work/bin first on PATH and its errors appended to $work/daemon.err; its pid in $daemon.
# Returns once it answers Ping, or when it never does (see wait_for).
start_service() {
  # shellcheck disable=SC2154 # $program and $work are the sourcing script's
  env KORVENDAL_SOCKET="$sock" PATH="$work/bin:$PATH" ASAN_OPTIONS=detect_leaks=0 "$@" \
    "$program" --daemon 2>> "$work/daemon.err" &
  # shellcheck disable=SC2034 # the sourcing script's to stop
  daemon=$!
  wait_for answers_ping || true
}
answers_ping() { [ "$(ask '"Ping"')" == '"Pong"' ]; }

# logged TEXT: whether the service's log (the sourcing script's `logs`) holds TEXT.
logged() { case "$(logs)" in *"$1"*) return 0 ;; esac; return 1; }

# serve_dav PORT [RCLONE ARGS...]: rclone as the test's Nextcloud at 127.0.0.1:PORT, serving
# $work/dav to kiosk with the app password app-pw; its pid in $rclone_pid. Returns once it
# answers, or when it never does (see wait_for).
serve_dav() {
  local port=$1
  shift
  rclone serve webdav "$work/dav" --addr "127.0.0.1:$port" --baseurl /remote.php/dav/files/kiosk \
    --user kiosk --pass app-pw --config /dev/null --log-level ERROR "$@" &
  rclone_pid=$!
  wait_for curl -s -o /dev/null "http://127.0.0.1:$port/" || true
}

# stop_started: for the scripts' EXIT trap. Members flooding the socket are told to stop (they
# look for $work/stop), and the service ($daemon) and the test's Nextcloud ($rclone_pid) are
# killed where they still run.
daemon=
rclone_pid=
stop_started() {
  touch "$work/stop"
  if [ -n "$daemon" ]; then kill -9 "$daemon" 2>/dev/null || true; fi
  if [ -n "$rclone_pid" ]; then kill "$rclone_pid" 2>/dev/null || true; fi
}

failures=0
passed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
contains() {  # contains NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) echo "ok   $1"; passed=$((passed + 1)) ;;
    *) echo "FAIL $1: [$2] not in [$3]"; failures=$((failures + 1)) ;;
  esac
}
lacks() {  # lacks NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) echo "FAIL $1: [$2] in [$3]"; failures=$((failures + 1)) ;;
    *) echo "ok   $1"; passed=$((passed + 1)) ;;
  esac
}
