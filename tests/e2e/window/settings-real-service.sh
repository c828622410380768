#!/usr/bin/env bash
# A setting changed in the window is what the HTTPS site shows afterwards: the real
# `korvendal --daemon` runs in private mount and network namespaces (as the site's curl
# scenarios run it), the window types two settings and saves them through the socket, and
# curl reads the site's settings page.
#   settings-real-service.sh PROGRAM WINDOW_TEST WORK_DIR
set -euo pipefail
program=$1
window_test=$2
work=$3
if ! unshare -m -n --propagation private true 2>/dev/null; then
  echo "SKIP: no private namespaces here"
  exit 77
fi
for p in Xvfb xdotool curl; do
  command -v $p > /dev/null || { echo "SKIP: no $p"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"/{etc,cache,media,bin,ovl/upper,ovl/work}
for p in systemctl firewall-cmd; do
  printf '#!/bin/sh\necho "$*" >> %s/%s.log\nexit 0\n' "$work" "$p" > "$work/bin/$p"
  chmod +x "$work/bin/$p"
done
printf '{"https_port": 18443, "concurrency_limit": 3}\n' > "$work/etc/config.json"

exec unshare -m -n --propagation private -- /bin/bash -s "$program" "$window_test" "$work" \
  "$(dirname "$0")/../site/service-lib.sh" <<'INNER'
set -euo pipefail
program=$1
window_test=$2
work=$3
# shellcheck source=../site/service-lib.sh
source "$4"
private_service_roots "$work"
# The group must be there before the service binds its socket: it hands the socket to it then.
gid=$(socket_group)

KORVENDAL_SOCKET="$work/k.sock" PATH="$work/bin:$PATH" "$program" --daemon 2> "$work/daemon.err" &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT

base=https://localhost:18443
c=(curl -sS --max-time 30 --cacert "$work/etc/cert.pem" --resolve localhost:18443:127.0.0.1)
serving() {
  [ -S "$work/k.sock" ] && [ -f "$work/etc/cert.pem" ] &&
    "${c[@]}" -o /dev/null "$base/healthz" 2>/dev/null
}
wait_for serving || true
check "site password set" "303" \
  "$("${c[@]}" -o /dev/null -w '%{http_code}' --data 'password=pw' "$base/setup")"
before=$("${c[@]}" -u "a:pw" "$base/settings")
contains "site shows the old limit" 'name="concurrency" min="1" max="16" value="3"' "$before"

# The window runs as the kiosk user does: a member of the socket's group, not root. It reads
# a marker in place of the site password's hash and sends it back when it saves.
mkdir -p "$work/home"
chown 65534:65534 "$work/home"
chmod 700 "$work/home"
hash_before=$(grep -o '"https_hash": "[^"]*"' "$work/etc/config.json")
contains "site hash stored" '"https_hash": "$argon2id$' "$hash_before"
member_config=$(printf '"GetConfig"\n' | setpriv --reuid=65534 --regid=65534 --groups="$gid" \
  socat -t 10 - "UNIX-CONNECT:$work/k.sock")
contains "member reads that the site password is set" '"https_hash":"(gesetzt)"' "$member_config"
lacks "member reads no hash" '$argon2id$' "${member_config#*\"https_hash\"}"
(cd "$work/home" && env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/home" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" KV_REAL_SERVICE_SOCKET="$work/k.sock" \
  setpriv --reuid=65534 --regid=65534 --groups="$gid" "$window_test" \
  --gtest_filter='*RealServiceTakesWhatTheWindowSaves') > "$work/window.log" 2>&1 \
  && window=ok || window=failed
check "window saved through the socket" "ok" "$window"
grep -q '\[  PASSED  \] 1 test' "$work/window.log" && ran=yes || ran=no
check "window test ran (not skipped)" "yes" "$ran"
[ "$window" = ok ] || cat "$work/window.log"

after=$("${c[@]}" -u "a:pw" "$base/settings")
contains "site shows the window's limit" 'name="concurrency" min="1" max="16" value="7"' "$after"
contains "site shows the window's button label" 'value="Kiosk-Browser"' "$after"
contains "stored file" '"concurrency_limit": 7' "$(cat "$work/etc/config.json")"
check "site hash kept" "$hash_before" "$(grep -o '"https_hash": "[^"]*"' "$work/etc/config.json")"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
