#!/usr/bin/env bash
# The cache folder never lives on a stick and a member switches only to a cache the service
# marked, tried against the real `korvendal --daemon` in private mount and network namespaces
# with a member (nobody with the group) and root on the socket, the settings site and a start:
# a stick mount point under /run/media/korvendal with the service's mark and index copied onto
# it (as a member can on FAT, where every file shows as root's); the bare mount point a pulled
# stick leaves on /run; a root-owned folder of foreign files with an index.json of "[]".
# There is no vfat in the test kernel: the sticks here are folders below the stick mount root;
# the file-system type is judged by the in-process tests with their own mount table.
#   cache-stick.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2"
chmod 755 "$work"
# Nextcloud's files: one event with three recordings of 4 MiB.
dav_event "$work" 3
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18446, "auto_mount": false,
 "nextcloud": {"server_url": "http://127.0.0.1:18083", "username": "kiosk", "app_password": "app-pw"},
 "event_types": [{"name": "Gottesdienste", "nextcloud_path": "/Gottesdienste/", "folder_filter": "", "view_mode": "month"}],
 "cache": {"fill_interval_hours": 0}}
JSON
# A stick in: its mount point holds the service's mark and an index, copied there by a
# member. Every file on FAT shows as root's, with the mode the mount gives.
stick=/run/media/korvendal/sdb1
mkdir -p "$work/media/korvendal/sdb1/cache" "$work/media/korvendal/sdc1"
printf 'Cache-Ordner des Korvendal-Hintergrunddienstes. Nicht von Hand ändern.\n' \
  > "$work/media/korvendal/sdb1/cache/.korvendal-cache"
echo '[]' > "$work/media/korvendal/sdb1/cache/index.json"
echo 'eigene Aufnahme' > "$work/media/korvendal/sdb1/cache/Eigene Aufnahme.mp3"
chmod 644 "$work/media/korvendal/sdb1/cache/"*
# A root-owned folder of foreign files with an index of its own.
fremd="$work/fremd"
mkdir -p "$fremd"
echo '[]' > "$fremd/index.json"
echo 'eigene Daten' > "$fremd/daten.db"

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
mkdir -p /run/media
mount --bind "$work/media" /run/media
gid=$(socket_group)
stick=/run/media/korvendal/sdb1
pulled=/run/media/korvendal/sdc1
fremd="$work/fremd"
trap stop_started EXIT
serve_dav 18083
start_service
check "service up" '"Pong"' "$(ask '"Ping"')"
check "site password set" '"Ok"' "$(ask '{"SetPassword":{"gui":false,"password":"web-pw"}}')"
site=(curl -sS --max-time 30 -k -u ":web-pw")
logs() { "${site[@]}" https://127.0.0.1:18446/status; }
sum() { sha256sum < "$work/etc/config.json"; }
written_below() { du -sb "$1" | cut -f1; }

config_json=$(as_member '"GetConfig"')
set_config=${config_json/\{\"Config\":/\{\"SetConfig\":}
on_stick=${set_config//\/var\/cache\/korvendal/$stick\/cache}
below="wird nicht verwendet: Er liegt unter /run/media, wo USB-Sticks eingebunden werden"

# --- A stick carrying the mark: refused for a member and for root, nothing stored
before=$(sum)
contains "member's SetConfig with the cache on a stick" \
  "{\"Error\":\"Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner $stick/cache $below" "$(as_member "$on_stick")"
contains "root's SetConfig with the cache on a stick" \
  "{\"Error\":\"Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner $stick/cache $below" "$(ask "$on_stick")"
check "config.json unchanged after the stick" "$before" "$(sum)"

# --- A foreign folder with an index.json of its own: a member may not switch to it
to_fremd=${set_config//\/var\/cache\/korvendal/$fremd}
check "member's SetConfig with a foreign indexed folder" \
  "{\"Error\":\"Cache-Ordner $fremd wird nicht verwendet: Er trägt nicht die Markierung „.korvendal-cache“ des Dienstes; einen neuen legt die Einstellungsseite im Browser fest.\"}" \
  "$(as_member "$to_fremd")"
check "config.json unchanged after the foreign folder" "$before" "$(sum)"

# --- The settings site refuses the stick as well
refused=$("${site[@]}" -w ' %{http_code}' --data-urlencode "cache_path=$stick/cache" \
  https://127.0.0.1:18446/settings)
contains "site's form with the cache on a stick" \
  "<p>Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner $stick/cache $below; er muss auf einem festen Datenträger liegen.</p>" \
  "$refused"
contains "site's refusal answered 422" "</html> 422" "$refused"
check "config.json unchanged after the site" "$before" "$(sum)"

# --- Written by hand: a member's fill writes nothing on the stick nor where a pulled one was
for target in "$stick/cache" "$pulled/cache"; do
  sed -i "s#\"path\": *\"[^\"]*\"#\"path\": \"$target\"#" "$work/etc/config.json"
  contains "cache path set by hand to $target" "\"path\": \"$target\"" "$(cat "$work/etc/config.json")"
  check "member starts a fill ($target)" '"Ok"' "$(as_member '"FillCache"')"
  wait_for logged "Cache-Füllung: Cache-Ordner $target" || true
  contains "the fill says why ($target)" "Cache-Füllung: Cache-Ordner $target $below" "$(logs)"
done
check "the pulled stick's mount point stays bare" "" "$(ls -A "$pulled")"
check "the stick keeps its own files" "eigene Aufnahme" "$(cat "$stick/cache/Eigene Aufnahme.mp3")"
check "nothing downloaded onto the stick" "0" "$(find /run/media -name '*Teil.mp3*' | wc -l)"
echo "bytes below /run/media after the fills: $(written_below /run/media)"

# --- A start with the cache on a stick names it at once
check "shutdown" '"Ok"' "$(ask '"Shutdown"')"
wait "$daemon" || true
daemon=
start_service
check "service up again" '"Pong"' "$(ask '"Ping"')"
contains "the start says why" "Cache-Ordner $pulled/cache $below" "$(logs)"
check "the pulled stick's mount point stays bare after the start" "" "$(ls -A "$pulled")"

# --- An index that is there but cannot be read (a folder in its place): the fill stops and
# every file stays; only a missing or unparsable index counts as lost
cache=/var/cache/korvendal
sed -i "s#\"path\": *\"[^\"]*\"#\"path\": \"$cache\"#" "$work/etc/config.json"
as_member '"FillCache"' > /dev/null
wait_for logged 'Cache-Füllung fertig: 4 Datei' || true
check "the cache is filled" "4194304" "$(stat -c %s "$cache/Gottesdienste/2024-03-10 Gottesdienst/03 Teil.mp3" 2>&1)"
mkdir -p "$cache/Gottesdienste/2023-01-01 Alt"
echo alt > "$cache/Gottesdienste/2023-01-01 Alt/weg.mp3"
rm "$cache/index.json"
mkdir "$cache/index.json"
files_before=$(find "$cache" | sort | sha256sum)
check "member starts a fill with the index unreadable" '"Ok"' "$(as_member '"FillCache"')"
unreadable="Cache-Füllung: Cache-Ordner $cache wird nicht verwendet: Cache-Index index.json kann nicht gelesen werden: ist ein Ordner"
fill_ended() { logged "$unreadable" || [ "$(logs | grep -o 'Cache-Füllung fertig' | wc -l)" -ge 2 ]; }
wait_for fill_ended || true
contains "the fill says why" "$unreadable" "$(logs)"
check "every file of the cache stays" "$files_before" "$(find "$cache" | sort | sha256sum)"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
