#!/usr/bin/env bash
# The real `korvendal --daemon` tried from outside: local users without and with the
# group "korvendal" (setpriv, as nobody), a second service, rclone as Nextcloud for fills
# cut off by kill -9, curl and openssl s_client against the site, and bounded load
# probes at a descriptor limit of 1024. Private mount and network namespaces: the
# service's folders are the test's own and every connection stays on loopback inside.
#   real-service.sh PROGRAM PROBE WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
probe=$2
service_work "$1" "$3"
# Nextcloud's files: one event with four recordings of 4 MiB.
dav_event "$work" 4
cat > "$work/etc/config.json" <<'EOF'
{"config_version": 1, "https_port": 18444, "auto_mount": false,
 "nextcloud": {"server_url": "http://127.0.0.1:18081", "username": "kiosk", "app_password": "app-pw"},
 "event_types": [{"name": "Gottesdienste", "nextcloud_path": "/Gottesdienste/", "folder_filter": "", "view_mode": "month"}],
 "cache": {"fill_interval_hours": 0}}
EOF

enter_namespaces "$probe" <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
probe=$4
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
# The socket's group (the machine may have it already).
gid=$(socket_group)

ask_seconds=60
as_nobody() { printf '%s\n' "$1" | setpriv --reuid=65534 --regid=65534 --clear-groups \
  socat -t "$ask_seconds" - "UNIX-CONNECT:$sock" 2>&1 || true; }
start_daemon() {
  start_service ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8 prlimit --nofile=1024:1024 --
}
trap stop_started EXIT
c=(curl -sS --max-time 30 -k)
base=https://127.0.0.1:18444
logs() { "${c[@]}" -u ":web-pw" "$base/status"; }
parts() { find "$work/cache" -name '.*.part-*' | wc -l; }

serve_dav 18081 --bwlimit 2M
start_daemon
wait_for "${c[@]}" -o /dev/null "$base/healthz" 2>/dev/null || true

# --- Who may use the socket
check "socket file" "660 root korvendal" "$(stat -c '%a %U %G' "$sock")"
config_before=$(sha256sum "$work/etc/config.json")
requests=('"GetConfig"' '{"SetConfig":{}}' '{"SetPassword":{"gui":false,"password":"x"}}'
          '"FillCache"' '"Shutdown"')
for r in "${requests[@]}"; do
  contains "nobody cannot connect: $r" "Permission denied" "$(as_nobody "$r")"
done
# Even with the file open to all, the peer's credentials are checked.
chmod 666 "$sock"
for r in "${requests[@]}"; do
  check "nobody refused: $r" '{"Error":"Zugriff verweigert."}' "$(as_nobody "$r")"
done
chmod 660 "$sock"
check "nothing changed" "$config_before" "$(sha256sum "$work/etc/config.json")"
check "service still there" '"Pong"' "$(ask '"Ping"')"
# The start made the cache folder (its index and mark), nothing more.
check "nothing filled" "0" "$(find "$work/cache" -type f ! -name index.json ! -name .korvendal-cache | wc -l)"

config_json=$(as_member '"GetConfig"')
contains "member reads the configuration" '{"Config":{"config_version":1' "$config_json"
set_config=${config_json/\{\"Config\":/\{\"SetConfig\":}
check "member saves the configuration" '"Ok"' "$(as_member "$set_config")"
check "member may not set the site password" \
  '{"Error":"Zugriff verweigert: Das HTTPS-Passwort setzt nur root."}' \
  "$(as_member '{"SetPassword":{"gui":false,"password":"web-pw"}}')"
check "root sets the site password" '"Ok"' \
  "$(ask '{"SetPassword":{"gui":false,"password":"web-pw"}}')"
check "member sets the window password" '"Ok"' \
  "$(as_member '{"SetPassword":{"gui":true,"password":"gui-pw"}}')"
contains "refusal logged" "Socket: Zugriff verweigert für Benutzer 65534" "$(logs)"
check "refusal logged once" "1" "$(logs | grep -o 'Zugriff verweigert für Benutzer 65534' | wc -l)"

# --- A member reads that the site password is set, never its hash; root reads the hash
member_config=$(as_member '"GetConfig"')
contains "member reads a marker" '"https_hash":"(gesetzt)"' "$member_config"
lacks "member reads no site hash" '"https_hash":"$argon2id$' "$member_config"
contains "root reads the site hash" '"https_hash":"$argon2id$' "$(ask '"GetConfig"')"
# --- Requests that are no whole configuration are refused and change nothing; the window's
# save of what it read (marker included) keeps both hashes, and the site keeps asking for
# its password
config_before=$(sha256sum < "$work/etc/config.json")
check "empty SetConfig refused" \
  '{"Error":"ungültige Anfrage: In der Konfiguration fehlt „config_version“."}' \
  "$(as_member '{"SetConfig":{}}')"
check "array SetConfig refused" \
  '{"Error":"ungültige Anfrage: Die Konfiguration ist kein JSON-Objekt."}' \
  "$(as_member '{"SetConfig":[]}')"
check "unknown keys only refused" \
  '{"Error":"ungültige Anfrage: In der Konfiguration fehlt „config_version“."}' \
  "$(as_member '{"SetConfig":{"x":1}}')"
check "config.json unchanged" "$config_before" "$(sha256sum < "$work/etc/config.json")"
check "member saves what it read" '"Ok"' \
  "$(as_member "${member_config/\{\"Config\":/\{\"SetConfig\":}")"
contains "site hash kept" '"https_hash": "$argon2id$' "$(cat "$work/etc/config.json")"
contains "window hash kept" '"gui_hash": "$argon2id$' "$(cat "$work/etc/config.json")"
check "status page asks for the password" "401" \
  "$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/")"
check "settings ask for the password" "401" \
  "$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/settings")"
check "setup refused" "403" \
  "$("${c[@]}" -o /dev/null -w '%{http_code}' --data 'password=fremd' "$base/setup")"
check "configuration restored" '"Ok"' "$(as_member "$set_config")"

# --- Fills queue behind the running one; other requests stay fast
check "member starts a fill" '"Ok"' "$(as_member '"FillCache"')"
downloading() { [ "$(parts)" -gt 0 ]; }
wait_for downloading || true
for i in $(seq 1 20); do
  check "fill request $i during the fill" '"Ok"' "$(ask '"FillCache"')"
done
usb=$("$probe" ask "$sock" '"ListUsb"')
# Answered while the fill still runs, not behind it (how fast is the benchmarks' to say).
check "ListUsb answers before the fill ends" "no" \
  "$(logged 'Cache-Füllung fertig' && echo yes || echo no)"
contains "ListUsb answers during the fills" '{"Usb":' "$usb"
ms=$(echo "$usb" | tail -1)
echo "ListUsb during queued fills: $ms ms"
check "twenty requests, one fill" "1" "$(logs | grep -o 'Cache-Füllung gestartet' | wc -l)"

# --- kill -9 in the middle of a download, restart, fill again
check "a download is under way" "yes" "$([ "$(parts)" -gt 0 ] && echo yes || echo no)"
kill -9 "$daemon"
wait "$daemon" 2>/dev/null || true
daemon=
check "the cut-off download is left behind" "yes" "$([ "$(parts)" -gt 0 ] && echo yes || echo no)"
kill "$rclone_pid"
wait "$rclone_pid" 2>/dev/null || true
serve_dav 18081
start_daemon
check "fill after the restart" '"Ok"' "$(ask '"FillCache"')"
wait_for logged 'Cache-Füllung fertig' || true
contains "fill finished" 'Cache-Füllung fertig: 5 Datei(en), 16777219 Bytes' "$(logs)"
check "no partial download left" "0" "$(parts)"
check "four recordings cached" "4" "$(find "$work/cache" -name '0* Teil.mp3' | wc -l)"

# --- A second service refuses and leaves the first its socket
inode=$(stat -c %i "$sock")
set +e
second=$(KORVENDAL_SOCKET=$sock PATH="$work/bin:$PATH" ASAN_OPTIONS=detect_leaks=0 \
  timeout 60 "$program" --daemon 2>&1)
second_rc=$?
set -e
check "second service exits with 1" "1" "$second_rc"
contains "second service says why" \
  "Daemon-Fehler: Der Hintergrunddienst läuft bereits und lauscht auf $sock." "$second"
check "socket file kept" "$inode" "$(stat -c %i "$sock")"
check "first service answers" '"Pong"' "$(ask '"Ping"')"

# --- TLS: 1.2 at least, and for 1.2 only forward-secret AEAD suites
set +e
old=$(openssl s_client -connect 127.0.0.1:18444 -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' \
  < /dev/null 2>&1)
old_rc=$?
set -e
check "TLS 1.1 refused" "yes" "$([ $old_rc -ne 0 ] && echo yes || echo no)"
contains "TLS 1.1: no session" "alert protocol version" "$old"
accepted=()
for suite in $(openssl ciphers -tls1_2 'ALL:@SECLEVEL=0' | tr ':' ' '); do
  case "$suite" in TLS_*) continue ;; esac  # TLS 1.3 names
  if openssl s_client -connect 127.0.0.1:18444 -tls1_2 -cipher "$suite:@SECLEVEL=0" \
       < /dev/null > /dev/null 2>&1; then
    accepted+=("$suite")
  fi
done
echo "TLS 1.2 suites accepted: ${accepted[*]}"
check "TLS 1.2 suites" \
  "ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-ECDSA-AES128-GCM-SHA256" \
  "${accepted[*]}"
contains "TLS 1.3 works" "TLSv1.3" \
  "$(openssl s_client -connect 127.0.0.1:18444 -tls1_3 < /dev/null 2>&1)"

# --- Malformed requests get an answer before the connection closes
raw() {  # raw REQUEST: the status line of the reply
  printf '%b' "$1" | timeout 10 openssl s_client -quiet -connect 127.0.0.1:18444 2>/dev/null \
    | head -1 | tr -d '\r'
}
check "two Content-Lengths" "HTTP/1.1 400 Bad Request" \
  "$(raw 'POST /setup HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd')"
check "Transfer-Encoding with Content-Length" "HTTP/1.1 400 Bad Request" \
  "$(raw 'POST /setup HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')"
check "unknown transfer coding" "HTTP/1.1 501 Not Implemented" \
  "$(raw 'POST /setup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n')"
big=$(head -c 20000 /dev/zero | tr '\0' 'a')
check "headers over the limit" "HTTP/1.1 431 Request Header Fields Too Large" \
  "$(raw "GET / HTTP/1.1\r\nHost: x\r\nX-Big: $big\r\n\r\n")"
check "bad request line" "HTTP/1.1 400 Bad Request" "$(raw 'GET\x01 / HTTP/1.1\r\n\r\n')"
check "site still serves" "ok" "$("${c[@]}" "$base/healthz")"

# --- Load at a descriptor limit of 1024
check "descriptor limit" "1024" "$(awk '/Max open files/ {print $4}' "/proc/$daemon/limits")"
held=$(prlimit --nofile=4096:4096 -- "$probe" hold-unix "$sock" 1100 0 -- \
  "$probe" ask "$sock" '"Status"' 2>&1)
contains "Status while 1100 socket connections are held" '{"Status":{"active":false' "$held"
held=$(prlimit --nofile=4096:4096 -- "$probe" hold-tcp 18444 1100 -- \
  curl -sS --max-time 30 -k "$base/healthz" 2>&1)
contains "healthz while 1100 site connections are held" "ok" "$held"
check "service alive after the idle floods" '"Pong"' "$(ask '"Ping"')"
rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$daemon/status")
held=$(prlimit --nofile=4096:4096 -- "$probe" hold-unix "$sock" 1000 1048576 -- \
  awk '/VmRSS/ {print $2}' "/proc/$daemon/status" 2>&1)
echo "$held"
rss_during=$(echo "$held" | tail -1)
grown=$(( (rss_during - rss_before) / 1024 ))
echo "resident memory: $((rss_before / 1024)) MiB before, $((rss_during / 1024)) MiB with 1000 partial 1 MiB lines (+$grown MiB)"
# The lines held are bounded at 64 MiB; the sanitizers' shadow and redzones come on top.
check "partial lines stay bounded" "yes" "$([ "$grown" -lt 128 ] && echo yes || echo "no (+$grown MiB)")"
check "service alive after the line flood" '"Pong"' "$(ask '"Ping"')"
# Closed, their buffers go back to the system.
handed_back() {
  rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$daemon/status")
  [ $(( (rss_after - rss_before) / 1024 )) -lt 16 ]
}
wait_for handed_back || true
echo "resident memory after the 1000 lines were closed: $((rss_after / 1024)) MiB"
check "line buffers handed back" "yes" \
  "$([ $(( (rss_after - rss_before) / 1024 )) -lt 16 ] && echo yes || echo "no ($((rss_after / 1024)) MiB)")"

# --- One socket client cannot starve the others: a fresh Status during 64 unfinished
# lines of 1 MiB, and during 256 clients that pipeline requests and never read a reply.
status_during() {  # status_during NAME PROBE-MODE ARGS...: Status reply, ms, resident KiB
  local name=$1
  shift
  local out before
  before=$(awk '/VmRSS/ {print $2}' "/proc/$daemon/status")
  out=$(prlimit --nofile=4096:4096 -- "$probe" "$@" -- /bin/sh -c \
    '"$0" ask "$1" "\"Status\""; awk "/VmRSS/ {print \$2}" "/proc/$2/status"' \
    "$probe" "$sock" "$daemon" 2>&1)
  local reply ms rss grown
  reply=$(echo "$out" | tail -3 | head -1)
  ms=$(echo "$out" | tail -2 | head -1)
  rss=$(echo "$out" | tail -1)
  grown=$(( (rss - before) / 1024 ))
  echo "Status during $name: $ms ms; resident memory $((before / 1024)) MiB before, $((rss / 1024)) MiB during (+$grown MiB)"
  # Answered at all while the probe holds its clients (a starved request would get nothing).
  contains "Status during $name" '{"Status":{"active":false' "$reply"
  # The lines held are bounded at 64 MiB, the replies at one per client; the sanitizers'
  # shadow and redzones come on top.
  check "resident memory during $name bounded" "yes" \
    "$([ "$grown" -lt 128 ] && echo yes || echo "no (+$grown MiB)")"
}
status_during "64 unfinished 1 MiB lines" hold-unix "$sock" 64 1048000
status_during "256 clients that never read" pipe-unix "$sock" 256 4000
check "service alive after the socket floods" '"Pong"' "$(ask '"Ping"')"

# --- The site's login guard per address
pids=()
guesses_from=$(date +%s%N)
for _ in $(seq 1 200); do
  "${c[@]}" -o /dev/null -u ":falsch" "$base/settings" &
  pids+=($!)
done
# The guesses are under way once the site holds many of their connections.
guessing() { [ "$(ss -Htn state established '( dport = :18444 )' | wc -l)" -ge 50 ]; }
wait_for guessing || true
good=$("${c[@]}" --interface 127.0.0.2 -o /dev/null \
  -w '%{http_code} %{time_appconnect} %{time_total}' \
  -u "anderer:web-pw" "$base/settings")  # a header not checked before: a real check
good_at=$(date +%s%N)
wait "${pids[@]}" || true
guesses_took=$(( ($(date +%s%N) - guesses_from) / 1000000 ))
good_took=$(( (good_at - guesses_from) / 1000000 ))
read -r code handshake total <<< "$good"
echo "login from 127.0.0.2 during 200 wrong guesses: $code, TLS ready after $handshake s, answered after $total s"
check "correct login from another address" "200" "$code"
# It does not wait behind the guesses, which the guard answers at its pace.
check "answered before the guesses are" "yes" \
  "$([ "$good_took" -lt "$guesses_took" ] && echo yes || echo "no ($good_took ms, guesses $guesses_took ms)")"

# --- 200 parallel password changes hash one at a time and leave the pool to the others
pw_pids=()
for i in $(seq 1 200); do
  ask "{\"SetPassword\":{\"gui\":true,\"password\":\"pw-$i\"}}" > "$work/pw-$i.out" &
  pw_pids+=($!)
done
# The changes are under way once the first of them is answered (they hash one at a time).
changing() { [ -n "$(cat "$work"/pw-*.out 2>/dev/null)" ]; }
wait_for changing || true
usb=$("$probe" ask "$sock" '"ListUsb"')
wait "${pw_pids[@]}" || true
ms=$(echo "$usb" | tail -1)
echo "ListUsb during 200 parallel SetPassword: $ms ms"
contains "ListUsb answers during 200 SetPassword" '{"Usb":' "$usb"
answers=$(cat "$work"/pw-*.out | sort | uniq -c | sed 's/^ *//')
echo "$answers"
check "every SetPassword answered: done or asked to try again" "200" \
  "$(cat "$work"/pw-*.out | grep -c -e '^"Ok"$' \
       -e '^{"Error":"Es wird gerade ein Passwort gesetzt – bitte gleich noch einmal versuchen."}$')"

check "member ends the service" '"Ok"' "$(as_member '"Shutdown"')"
wait "$daemon" && rc=0 || rc=$?
daemon=
# A Shutdown that was asked for ends on the status of its own that the unit does not restart.
check "exit status" "${KORVENDAL_SHUTDOWN_STATUS:?}" "$rc"
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
