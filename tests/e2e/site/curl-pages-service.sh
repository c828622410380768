#!/usr/bin/env bash
# curl against the real `korvendal --daemon` over TLS for the pages that change the
# configuration and work on files: a settings save (and the update timer's drop-in it
# rewrites), event types, holidays of 2008, the trigger tools against rclone as
# Nextcloud, and the file browser over a cache with a symbolic link pointing outside.
# The service runs in private mount and network namespaces as in curl-real-service.sh.
#   curl-pages-service.sh PROGRAM WORK_DIR
set -euo pipefail
program=$1
work=$2
if ! unshare -m -n --propagation private true 2>/dev/null; then
  echo "SKIP: no private namespaces here"
  exit 77
fi
command -v rclone > /dev/null || { echo "SKIP: no rclone"; exit 77; }
rm -rf "$work"
mkdir -p "$work"/{etc,cache,bin,nc,outside,ovl/upper,ovl/work}
for p in systemctl firewall-cmd; do
  printf '#!/bin/sh\necho "$*" >> %s/%s.log\nexit 0\n' "$work" "$p" > "$work/bin/$p"
  chmod +x "$work/bin/$p"
done
# The event tree on "Nextcloud" and the cache with a link that leads out.
mkdir -p "$work/nc/Gottesdienste/2024-01-07 So M Gottesdienst" "$work/nc/Proben/A/B"
printf 'mp3' > "$work/nc/Gottesdienste/2024-01-07 So M Gottesdienst/01.mp3"
printf 'mp3' > "$work/nc/Proben/A/B/x.ogg"
mkdir -p "$work/cache/Album"
printf '12345' > "$work/cache/Album/01.mp3"
printf '[]' > "$work/cache/index.json"
printf 'nicht zeigen' > "$work/outside/geheim.txt"
ln -s "$work/outside" "$work/cache/raus"
cat > "$work/etc/config.json" <<JSON
{"https_port": 18443,
 "nextcloud": {"server_url": "http://127.0.0.1:18080", "username": "anna", "app_password": "pw"}}
JSON

exec unshare -m -n --propagation private -- /bin/bash -s "$program" "$work" \
  "$(dirname "$0")/service-lib.sh" <<'INNER'
set -euo pipefail
program=$1
work=$2
# shellcheck source=service-lib.sh
source "$3"
private_service_roots "$work"

rclone serve webdav --addr 127.0.0.1:18080 --baseurl /remote.php/dav/files/anna \
  --user anna --pass pw --config /dev/null --log-level ERROR --dir-cache-time 0s "$work/nc" &
rclone=$!
KORVENDAL_SOCKET="$work/k.sock" PATH="$work/bin:$PATH" "$program" --daemon 2> "$work/daemon.err" &
daemon=$!
trap 'kill $daemon $rclone 2>/dev/null || true' EXIT

base=https://localhost:18443
c=(curl -sS --max-time 60 --cacert "$work/etc/cert.pem" --resolve localhost:18443:127.0.0.1)
serving() {
  [ -f "$work/etc/cert.pem" ] && "${c[@]}" -o /dev/null "$base/healthz" 2>/dev/null &&
    curl -s -o /dev/null http://127.0.0.1:18080/
}
wait_for serving || true
"${c[@]}" -o /dev/null --data 'password=pw' "$base/setup"
a=("${c[@]}" -u "admin:pw")
code() { "${a[@]}" -o /dev/null -w '%{http_code} %header{location}' "$@"; }
json() { python3 -c "import json,sys; d=json.load(open('$work/etc/config.json')); print($1)"; }

# Settings save: clamps, GiB, absent boxes; the drop-in follows the hour.
check "settings save" "303 /settings" \
  "$(code --data 'concurrency=40&window_hour=30&cache_upper_gib=1.5&cache_lower_gib=9&ha_kiosk=' "$base/settings")"
check "stored values" "16 23 1610612736 1610612736 False True" \
  "$(json "d['concurrency_limit'], d['update']['window_hour'], d['cache']['upper_limit_bytes'], d['cache']['lower_limit_bytes'], d['auto_mount'], d['homeassistant']['kiosk']")"
contains "drop-in rewritten" "OnCalendar=*-*-* 23:00:00" \
  "$(cat /etc/systemd/system/korvendal-update.timer.d/window.conf)"
contains "page shows 1.5" 'name="cache_upper_gib" min="0" step="0.5" value="1.5"' \
  "$("${a[@]}" "$base/settings")"
check "credentials kept" "anna pw" "$(json "d['nextcloud']['username'], d['nextcloud']['app_password']")"

# Event types and holidays.
check "event type added" "303 /settings" "$(code --data 'name=+Proben+&path=%2FProben&view_mode=YEAR' "$base/et-add")"
check "event type stored" "Proben /Proben year" \
  "$(json "d['event_types'][0]['name'], d['event_types'][0]['nextcloud_path'], d['event_types'][0]['view_mode']")"
contains "bad index" "<p>Ungültiger Wert für „Veranstaltungstypen“ (event_types): 1 – erlaubt sind 0 bis 0.</p><p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zum Formular</a></p></body></html> 404" \
  "$("${a[@]}" -w ' %{http_code}' "$base/et-edit?index=1")"
check "fill 2008" "303 /settings" "$(code --data 'year=2008' "$base/hol-fill")"
check "eight holidays of 2008" "8" "$(json "len(d['holidays'])")"
contains "bad date" "<p>Ungültiger Wert für „Datum“ (holidays.date): „1.5.24“ – erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.</p><p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zum Formular</a></p></body></html> 422" \
  "$("${a[@]}" -w ' %{http_code}' --data 'name=x&date=1.5.24' "$base/hol-add")"

# Trigger tools against rclone.
contains "make trigger" "Angelegt: <code>Gottesdienst.json</code>" \
  "$("${a[@]}" --data 'path=Gottesdienste%2F2024-01-07+So+M+Gottesdienst&ext=json' "$base/nc-mktrigger")"
check "26 bytes" "26" "$(stat -c %s "$work/nc/Gottesdienste/2024-01-07 So M Gottesdienst/Gottesdienst.json")"
contains "txt trigger" "Angelegt: <code>Gottesdienst.txt</code>" \
  "$("${a[@]}" --data 'path=Gottesdienste%2F2024-01-07+So+M+Gottesdienst&ext=txt' "$base/nc-mktrigger")"
check "13 bytes" "13" "$(stat -c %s "$work/nc/Gottesdienste/2024-01-07 So M Gottesdienst/Gottesdienst.txt")"
contains "bulk" "<p>Bulk: 1 Trigger angelegt, in <code>/Proben</code>.</p>" \
  "$("${a[@]}" --data 'path=Proben&ext=json' "$base/nc-bulktrigger")"
check "bulk trigger file" '{"title": "B"}' "$(cat "$work/nc/Proben/A/B/B.json")"
contains "dot-dot refused" "<p>Ungültiger Pfad</p><p><a style=\"color:#7fa6ff\" href=\"/nc-browse\">Zurück</a></p></body></html> 400" \
  "$("${a[@]}" -w ' %{http_code}' --data 'path=..%2F&ext=json' "$base/nc-mktrigger")"
contains "remove" "<p>2 Trigger-Datei(en) entfernt" \
  "$("${a[@]}" --data 'path=Gottesdienste%2F2024-01-07+So+M+Gottesdienst' "$base/nc-rmtrigger")"
contains "folder browser" '<a style="color:#7fa6ff" href="/nc-browse?path=Gottesdienste">Gottesdienste</a>' \
  "$("${a[@]}" "$base/nc-browse")"

# File browser over the cache.
files=$("${a[@]}" "$base/files?root=cache")
contains "cache folder" '<a style="color:#7fa6ff" href="/files?root=cache&amp;path=Album">Album/</a>' "$files"
contains "link listed as a file" "<li>📄 raus <span" "$files"
link=$("${a[@]}" "$base/files?root=cache&path=raus")
contains "link not followed" "Nicht lesbar: " "$link"
lacks "outside not shown" "geheim" "$link"
contains "dot-dot" "<p>Ungültiger Pfad</p><p><a style=\"color:#7fa6ff\" href=\"/files?root=cache\">Zurück zum Formular</a></p></body></html> 400" \
  "$("${a[@]}" -w ' %{http_code}' "$base/files?path=..%2F..%2Fetc")"
check "no stick" "1" "$("${a[@]}" "$base/files?root=usb" | grep -c 'Kein Wechseldatenträger eingehängt.')"

printf '"Shutdown"\n' | socat - "UNIX-CONNECT:$work/k.sock" > /dev/null
wait $daemon || true
kill $rclone 2>/dev/null || true
trap - EXIT
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
