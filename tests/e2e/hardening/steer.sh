#!/usr/bin/env bash
# What a member of the socket's group can make root run or write, tried against the real
# `korvendal --daemon` in private mount and network namespaces: SetConfig of the update source
# and folder as a member (setpriv, nobody with the group) and as root, a cache folder holding
# foreign files (a systemd-unit-like folder of the test's own) for SetConfig, FillCache and
# Copy, and a Nextcloud address with "user:password@" against rclone, cut off mid-download so
# that the failure with its address reaches the log ring; a member's link in its home swapped
# between the cache and /etc while it sends Copy, and a cache whose index was removed or cut
# short.
#   steer.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2"
# Nextcloud's files: one event with three recordings of 4 MiB.
dav_event "$work" 3
# A folder like /etc/systemd/system: root's own, holding files that are not the cache's.
units="$work/units"
mkdir -p "$units/multi-user.target.wants"
printf '[Service]\nExecStart=/usr/bin/true\n' > "$units/getty.service"
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18445, "auto_mount": false,
 "nextcloud": {"server_url": "http://kiosk:app-pw@127.0.0.1:18082", "username": "kiosk", "app_password": "app-pw"},
 "event_types": [{"name": "Gottesdienste", "nextcloud_path": "/Gottesdienste/", "folder_filter": "", "view_mode": "month"}],
 "update": {"remote_url": "https://updates.example/k", "local_dir": "/var/lib/kv-update"},
 "cache": {"fill_interval_hours": 0}}
JSON

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
units="$work/units"
gid=$(socket_group)
trap stop_started EXIT
serve_dav 18082 --bwlimit 1M
start_service
check "service up" '"Pong"' "$(ask '"Ping"')"
check "site password set" '"Ok"' "$(ask '{"SetPassword":{"gui":false,"password":"web-pw"}}')"
logs() { curl -sS --max-time 30 -k -u ":web-pw" https://127.0.0.1:18445/status; }
stored() { tr -d ' \n' < "$work/etc/config.json"; }
units_state() { (cd "$units" && find . -printf '%p %s %m\n' | sort && cat getty.service) | sha256sum; }
units_before=$(units_state)

# --- The update source and folder: kept for a member, changed by root
config_json=$(as_member '"GetConfig"')
contains "member reads the configuration" '"remote_url":"https://updates.example/k"' "$config_json"
set_config=${config_json/\{\"Config\":/\{\"SetConfig\":}
attack=${set_config//https:\/\/updates.example\/k/https:\/\/attacker.example\/k}
attack=${attack//\/var\/lib\/kv-update/\/etc\/systemd\/system}
attack=${attack//\"window_hour\":3/\"window_hour\":5}
config_before=$(sha256sum < "$work/etc/config.json")
check "member's SetConfig of the update source is refused" \
  '{"Error":"Zugriff verweigert: „update.remote_url“ ändert nur root oder die Einstellungsseite im Browser."}' \
  "$(as_member "${set_config//https:\/\/updates.example\/k/https:\/\/attacker.example\/k}")"
check "member's SetConfig of source and folder is refused" \
  '{"Error":"Zugriff verweigert: „update.local_dir“ ändert nur root oder die Einstellungsseite im Browser."}' \
  "$(as_member "$attack")"
check "member's SetConfig of the update folder is refused" \
  '{"Error":"Zugriff verweigert: „update.local_dir“ ändert nur root oder die Einstellungsseite im Browser."}' \
  "$(as_member "${set_config//\/var\/lib\/kv-update/\/etc\/systemd\/system}")"
check "nothing of either stored" "$config_before" "$(sha256sum < "$work/etc/config.json")"
check "member's SetConfig of the update hour answers Ok" '"Ok"' \
  "$(as_member "${set_config//\"window_hour\":3/\"window_hour\":5}")"
contains "member keeps the update source" '"remote_url":"https://updates.example/k"' "$(stored)"
contains "member keeps the update folder" '"local_dir":"/var/lib/kv-update"' "$(stored)"
contains "member changes the update hour" '"window_hour":5' "$(stored)"
check "root's SetConfig answers Ok" '"Ok"' "$(ask "$attack")"
contains "root changes the update source" '"remote_url":"https://attacker.example/k"' "$(stored)"
contains "root changes the update folder" '"local_dir":"/etc/systemd/system"' "$(stored)"
check "configuration restored" '"Ok"' "$(ask "$set_config")"

# --- An event folder that leaves the account's files: refused for a member as for root, in the
# same words, and nothing stored; an hour the timer cannot take is stored as the forms store it
config_before=$(sha256sum < "$work/etc/config.json")
outside=${set_config//\/Gottesdienste\//\/..\/..\/}
for who in as_member ask; do
  check "$who: SetConfig with an event folder outside the files" \
    '{"Error":"Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „/../../“ – Abschnitte „.“ und „..“ sind nicht erlaubt."}' \
    "$($who "$outside")"
done
check "nothing of it stored" "$config_before" "$(sha256sum < "$work/etc/config.json")"
late=${set_config//\"window_hour\":3/\"window_hour\":25}
for who in as_member ask; do
  check "$who: SetConfig of hour 25 answers Ok" '"Ok"' "$($who "$late")"
  contains "$who: hour 25 stored as 23" '"window_hour":23' "$(stored)"
done
check "configuration restored again" '"Ok"' "$(ask "$set_config")"

# --- A cache folder of foreign files is refused by SetConfig, for a member and for root
config_before=$(sha256sum < "$work/etc/config.json")
to_units=${set_config//\/var\/cache\/korvendal/$units}
why="Cache-Ordner $units wird nicht verwendet: Er enthält fremde Dateien"
set_refused="Ungültiger Wert für „Cache-Pfad“ (cache.path): $why"
contains "member's SetConfig with a foreign cache folder" "{\"Error\":\"$set_refused" "$(as_member "$to_units")"
contains "root's SetConfig with a foreign cache folder" "{\"Error\":\"$set_refused" "$(ask "$to_units")"
check "nothing stored" "$config_before" "$(sha256sum < "$work/etc/config.json")"
# A new folder (like /root/.ssh where it does not exist yet) would be created and filled with
# files the Nextcloud server names: only root and the site choose one.
fresh="$work/root-ssh"
to_fresh=${set_config//\/var\/cache\/korvendal/$fresh}
contains "member's SetConfig with a new cache folder" \
  "{\"Error\":\"Cache-Ordner $fresh wird nicht verwendet: Er ist noch kein Cache-Ordner" \
  "$(as_member "$to_fresh")"
check "nothing stored either" "$config_before" "$(sha256sum < "$work/etc/config.json")"
check "the new folder is not made" "no" "$([ -e "$fresh" ] && echo yes || echo no)"

# --- Written by hand all the same: FillCache and Copy leave it alone
sed -i "s#\"/var/cache/korvendal\"#\"$units\"#" "$work/etc/config.json"
contains "cache path set by hand" "\"path\":\"$units\"" "$(stored)"
check "member starts a fill" '"Ok"' "$(as_member '"FillCache"')"
wait_for logged "Cache-Füllung: Cache-Ordner" || true
contains "the fill says why" "Cache-Füllung: $why" "$(logs)"
contains "member's Copy from the folder is refused" "{\"Error\":\"$why" \
  "$(as_member "{\"Copy\":{\"source_dir\":\"$units\",\"target_root\":\"/run/media/korvendal/sdb1\",\"album\":\"A\",\"files\":[\"getty.service\"],\"autoradio\":false}}")"
check "the folder is unchanged" "$units_before" "$(units_state)"
check "nothing downloaded anywhere" "0" "$(find "$units" "$work/cache" -name '*.mp3*' | wc -l)"

# --- A Nextcloud address with a password: a failure that names it reaches the log ring
check "cache path restored" '"Ok"' "$(ask "$set_config")"
check "fill starts" '"Ok"' "$(ask '"FillCache"')"
downloading() { [ -n "$(find "$work/cache" -name '.*.part-*')" ]; }
wait_for downloading || true
kill "$rclone_pid"
wait "$rclone_pid" 2>/dev/null || true
rclone_pid=
wait_for logged 'Cache-Füllung fertig' || true
contains "the download failure is logged" "Cache „Gottesdienste“ Fehler: HTTP-Fehler:" "$(logs)"
contains "with the address, its password hidden" "http://kiosk:***@127.0.0.1:18082/" "$(logs)"
lacks "no password in the log ring" "kiosk:app-pw@" "$(logs)"
lacks "no password in the journal" "kiosk:app-pw@" "$(cat "$work/daemon.err")"

# --- Copy reads only from the cache, through the folder it judged: a member's link swapped
# between an event folder of the cache and /etc/korvendal or /etc while it asks for copies
serve_dav 18082
cache=/var/cache/korvendal
index_keys() { grep -c '"key"' "$cache/index.json" 2>/dev/null || true; }
four_keys() { [ "$(index_keys)" == 4 ]; }
fill_and_wait() {  # fill_and_wait AS: a fill, until the index names the event's four files
  "$1" '"FillCache"' > /dev/null
  wait_for four_keys || true
  wait_for logged 'Cache-Füllung fertig: 4 Datei' || true
}
fill_and_wait ask
event="$cache/Gottesdienste/2024-03-10 Gottesdienst"
check "the cache is filled" "4194304" "$(stat -c %s "$event/03 Teil.mp3" 2>&1)"
check "the cache carries the service's marker" "root 644" \
  "$(stat -c '%U %a' "$cache/.korvendal-cache" 2>&1)"
home="$work/home/kiosk"
mkdir -p "$home"
chown 65534:65534 "$home"
setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$event" "$home/ev"
setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c '
  cd "$1"
  for _ in $(seq 1 200000); do
    for t in /etc/korvendal "$2" /etc; do ln -sfn "$t" ev.new && mv -T ev.new ev; done
  done' swap "$home" "$event" &
swapper=$!
copy_from() {  # copy_from SOURCE_DIR FILES_JSON
  as_member "{\"Copy\":{\"source_dir\":\"$1\",\"target_root\":\"/run/media/korvendal/sdb1\",\"album\":\"A\",\"files\":$2,\"autoradio\":false}}"
}
refused=0
for _ in $(seq 1 50); do
  reply=$(copy_from "$home/ev" '["01 Teil.mp3","key.pem","config.json","shadow"]')
  [ "$reply" == "{\"Error\":\"$home/ev liegt nicht im Cache-Ordner.\"}" ] && refused=$((refused + 1))
done
kill "$swapper" 2>/dev/null || true
wait "$swapper" 2>/dev/null || true
check "a member's swapped link is refused every time" "50" "$refused"
ln -s /etc "$cache/Gottesdienste/ev"
check "a source folder that is a link is refused" \
  "{\"Error\":\"$cache/Gottesdienste/ev ist ein Verweis – nicht gelesen.\"}" \
  "$(copy_from "$cache/Gottesdienste/ev" '["shadow"]')"
rm "$cache/Gottesdienste/ev"

# --- A lost index: the marker keeps the folder the cache; a fill rebuilds the index
for damage in removed truncated; do
  if [ "$damage" == removed ]; then
    rm "$cache/index.json"
  else
    head -c 40 "$cache/index.json" > "$cache/index.cut" && mv "$cache/index.cut" "$cache/index.json"
  fi
  contains "Copy reads from the cache with its index $damage" \
    "liegt nicht auf einem erkannten USB-Datenträger." \
    "$(copy_from "$event" '["01 Teil.mp3"]')"
  fill_and_wait as_member
  contains "the fill rebuilds the index $damage" "Cache-Füllung fertig: 4 Datei(en)" \
    "$(logs | grep 'Cache-Füllung fertig')"
  check "the index names the four files again ($damage)" "4" "$(index_keys)"
done
lacks "never refused as foreign files" "fremde Dateien (z. B. „Gottesdienste“)" "$(logs)"

check "service still answers" '"Pong"' "$(ask '"Ping"')"
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
