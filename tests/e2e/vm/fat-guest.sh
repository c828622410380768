#!/bin/bash
# Run by the guest of fat-stick.sh: the real service copies onto real FAT32 sticks (USB
# mass-storage devices of the guest, the kernel's vfat), and the results go to the host.
#   fat-guest.sh PROGRAM WORK SCENARIOS   (SCENARIOS: the ones to run, comma-separated; WORK
#   is the host's work folder as the guest sees it)
set -uo pipefail
program=$1
work=$2
scenarios=",$3,"
# shellcheck source=guest-lib.sh
source "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
wanted() { [[ "$scenarios" == *",$1,"* ]]; }

guest_places
say "note slowness $slow (calibration $calibration_ms ms)"
cat > /etc/korvendal/config.json <<'JSON'
{"config_version": 1, "https_port": 18450, "auto_mount": true, "verify_checksum": false,
 "nextcloud": {"server_url": "http://127.0.0.1:18090", "username": "kiosk", "app_password": "app-pw"},
 "event_types": [{"name": "Gottesdienste", "nextcloud_path": "/Gottesdienste/", "folder_filter": "", "view_mode": "month"}],
 "cache": {"fill_interval_hours": 0}}
JSON
rclone serve webdav "$work/dav" --addr 127.0.0.1:18090 --baseurl /remote.php/dav/files/kiosk \
  --user kiosk --pass app-pw --config /dev/null --log-level ERROR --read-only > /tmp/rclone.log 2>&1 &
for _ in $(seq 1 "$(scaled 100)"); do curl -s -o /dev/null http://127.0.0.1:18090/ && break; sleep 0.2; done
start_service "$program"
# An empty cache index: the cache then takes the source folders the Copy scenarios put there.
[ -e /var/cache/korvendal/index.json ] || echo '[]' > /var/cache/korvendal/index.json

event="/Gottesdienste/2024-03-10 Gottesdienst"
album="2024-03-10 Gottesdienst"
# copy_event STICK ALBUM [EVENT]: CopyEvent onto the stick's root; prints the last Status.
copy_event() {
  local req
  req="{\"CopyEvent\":{\"event_path\":$(json_str "${3:-$event}"),\"target_root\":$(json_str "$1"),\"album\":$(json_str "$2"),\"autoradio\":false}}"
  local started
  started=$(ask "$req")
  [ "$started" == '"Ok"' ] || { printf '%s\n' "$started"; return; }
  wait_copy 300
}
listing() { ask "{\"ListStick\":{\"root\":$(json_str "$1")}}"; }

names=$(stick_mount NAMEN 90) || say "FAIL the stick NAMEN is mounted by the service"
say "note NAMEN at $names"

# --- A verified copy (Copy always reads back) from the cache: the harness's baseline.
if wanted baseline; then
  src=/var/cache/korvendal/vm-quelle
  mkdir -p "$src"
  cp "$work/dav$event/"*.mp3 "$src/"
  files=$(cd "$src" && ls | python3 -c 'import json,sys; print(json.dumps([l.rstrip("\n") for l in sys.stdin], ensure_ascii=False))')
  reply=$(ask "{\"Copy\":{\"source_dir\":\"$src\",\"target_root\":$(json_str "$names"),\"album\":\"Geprueft\",\"files\":$files,\"autoradio\":false}}" 300)
  say "note baseline: $reply"
  check "baseline: a verified Copy copies all 10" "10" "$(json_get copied <<< "$reply")"
  check "baseline: without errors" "[]" "$(json_get errors <<< "$reply")"
  rm -rf "$src"
fi

# --- One bad sector, verification off: the copy must not say "Fertig".
if wanted bad-sector; then
  bad=$(stick_mount DEFEKT 90) || say "FAIL the stick DEFEKT is mounted by the service"
  status=$(copy_event "$bad" "$album")
  say "note bad-sector: Status $status"
  say "note bad-sector: ListStick $(listing "$bad")"
  lacks "bad-sector: the copy does not end with Fertig" "Fertig" "$(json_get current <<< "$status")"
  contains "bad-sector: the failure names the write error" "Schreibfehler auf dem USB-Stick" \
    "$(json_get last_error <<< "$status")"
  lacks "bad-sector: the album is not listed as a normal one" "\"name\":\"$album\"" "$(listing "$bad")"
fi

# --- Pulled right after "Fertig", verification off: everything must be on the stick then.
if wanted pull; then
  pull=$(stick_mount ZIEHEN 90) || say "FAIL the stick ZIEHEN is mounted by the service"
  req="{\"CopyEvent\":{\"event_path\":$(json_str "$event"),\"target_root\":$(json_str "$pull"),\"album\":$(json_str "$album"),\"autoradio\":false}}"
  check "pull: the copy starts" '"Ok"' "$(ask "$req")"
  status=
  for _ in $(seq 1 "$(scaled 1500)"); do
    status=$(ask '"Status"')
    case "$(json_get current <<< "$status")" in Fertig*) break ;; esac
    [ "$(json_get active <<< "$status")" == "false" ] && break
    sleep 0.1
  done
  say "unplug devpull ziehen.img ziehen-gezogen.img"
  for _ in $(seq 1 "$(scaled 100)"); do grep -q "^/dev/sd.* $pull " /proc/mounts || [ ! -e "$(grep " $pull " /proc/mounts | cut -d' ' -f1)" ] && break; sleep 0.1; done
  sleep 3
  say "note pull: Status at the pull $status"
  check "pull: the copy said Fertig" "Fertig: $album" "$(json_get current <<< "$status")"
  say "plug devpull pull"
  again=$(stick_mount ZIEHEN 90) || say "FAIL pull: the stick is mounted again after it is plugged in"
  sleep 2
  after=$(listing "$again")
  say "note pull: ListStick after plugging in again $after"
  contains "pull: the album is listed after plugging in again" "\"name\":\"$album\"" "$after"
fi

# --- A file name of 247 bytes (FAT and the cache hold it), copied twice.
if wanted long-file; then
  long_event="/Gottesdienste/2024-03-17 Lang"
  for round in 1 2; do
    status=$(copy_event "$names" "Lang" "$long_event")
    say "note long-file: copy $round: $status"
    check "long-file: copy $round ends with Fertig" "Fertig: Lang" "$(json_get current <<< "$status")"
    check "long-file: copy $round has no error" "null" "$(json_get last_error <<< "$status")"
  done
  lacks "long-file: no os error" "os error" "$status"
fi

# --- An album name of 271 bytes (136 UTF-16 units: FAT holds it, the cache does not).
if wanted long-album; then
  long_album=$(python3 -c 'print("ä" * 135 + "x")')
  status=$(copy_event "$names" "$long_album")
  say "note long-album: $status"
  check "long-album: the copy ends with Fertig" "Fertig: $long_album" "$(json_get current <<< "$status")"
  check "long-album: no error" "null" "$(json_get last_error <<< "$status")"
  contains "long-album: the album is listed" "\"name\":\"$long_album\"" "$(listing "$names")"
fi

# --- Car-radio names over FAT's limit (two of eight).
if wanted autoradio; then
  src=/var/cache/korvendal/vm-radio
  mkdir -p "$src"
  cp "$work/radio/"* "$src/"
  files=$(cd "$src" && ls | python3 -c 'import json,sys; print(json.dumps([l.rstrip("\n") for l in sys.stdin], ensure_ascii=False))')
  reply=$(ask "{\"Copy\":{\"source_dir\":\"$src\",\"target_root\":$(json_str "$names"),\"album\":\"Radio-Gottesdienst am zehnten Maerz\",\"files\":$files,\"autoradio\":true}}" 300)
  say "note autoradio: $reply"
  check "autoradio: all 8 copied" "8" "$(json_get copied <<< "$reply")"
  check "autoradio: without errors" "[]" "$(json_get errors <<< "$reply")"
  lacks "autoradio: no os error" "os error" "$reply"
  # On the stick: eight names that FAT holds, each with its track number and extension.
  fitted=$(listing "$names" | python3 -c '
import json, sys
items = json.loads(sys.stdin.read())["StickItems"]
radio = sorted(i["name"] for i in items if i["name"].endswith(".mp3"))
ok = [n for n in radio if len(n.encode("utf-16-le")) // 2 <= 255]
print(len(ok), " ".join(n[:3] for n in ok))')
  check "autoradio: 8 names of at most 255 UTF-16 units, numbered" "8 01  02  03  04  05  06  07  08 " "$fitted"
fi

# --- ":" and "?" in a file name and in an album name.
if wanted fat-chars; then
  src=/var/cache/korvendal/vm-zeichen
  mkdir -p "$src"
  cp "$work/zeichen/"* "$src/"
  reply=$(ask "{\"Copy\":{\"source_dir\":\"$src\",\"target_root\":$(json_str "$names"),\"album\":\"Zeichen\",\"files\":[\"Predigt: Wer?.mp3\",\"02 Lied.mp3\"],\"autoradio\":false}}" 300)
  say "note fat-chars (file): $reply"
  contains "fat-chars: the file's refusal names FAT's characters" \
    "„Predigt: Wer?.mp3“ enthält Zeichen, die ein FAT-Stick nicht erlaubt" "$reply"
  lacks "fat-chars: the file is not called irregular" "keine gewöhnliche Datei" "$reply"
  lacks "fat-chars: no os error (file)" "os error" "$reply"
  reply=$(ask "{\"Copy\":{\"source_dir\":\"$src\",\"target_root\":$(json_str "$names"),\"album\":\"Predigt: Wer?\",\"files\":[\"02 Lied.mp3\"],\"autoradio\":false}}" 300)
  say "note fat-chars (album): $reply"
  contains "fat-chars: the album's refusal names FAT's characters" \
    "„Predigt: Wer?“ enthält Zeichen, die ein FAT-Stick nicht erlaubt" "$reply"
  lacks "fat-chars: no os error (album)" "os error" "$reply"
  check "fat-chars: no mark is left" "no" "$([ -e "$names/.korvendal-kopie" ] && echo yes || echo no)"
fi

# --- 2,000 files of 1 KiB on a stick with 32 KiB clusters and about 20 MiB free: 2.0 MB
# listed, 65.5 MB taken. Refused before anything is fetched or written.
if wanted cluster-slack; then
  small=$(stick_mount KLEIN 90) || say "FAIL the stick KLEIN is mounted by the service"
  say "note cluster-slack: df $(df -B1 --output=avail,size "$small" | tail -1)"
  status=$(copy_event "$small" "Viele" "/Gottesdienste/2024-03-24 Viele")
  say "note cluster-slack: Status $status"
  check "cluster-slack: the copy fails" "Fehlgeschlagen" "$(json_get current <<< "$status")"
  contains "cluster-slack: refused for the room it takes" \
    "Nicht genug Platz auf dem USB-Stick: benötigt " "$(json_get last_error <<< "$status")"
  lacks "cluster-slack: no write error" "Schreibfehler" "$(json_get last_error <<< "$status")"
  check "cluster-slack: nothing fetched" "0" \
    "$(ls /var/cache/korvendal/Gottesdienste/2024-03-24\ Viele 2> /dev/null | wc -l)"
fi

# --- Pulled at its third file: the ending counts the files copied, not the loop's steps.
if wanted pull-early; then
  early=$(stick_mount FRUEH 90) || say "FAIL the stick FRUEH is mounted by the service"
  req="{\"CopyEvent\":{\"event_path\":\"/Gottesdienste/2024-03-31 Frueh\",\"target_root\":$(json_str "$early"),\"album\":\"Frueh\",\"autoradio\":false}}"
  check "pull-early: the copy starts" '"Ok"' "$(ask "$req")"
  for _ in $(seq 1 "$(scaled 3000)"); do
    [ -e "$early/Frueh/03 Teil.mp3" ] && break
    sleep 0.1
  done
  say "note pull-early: on the stick before the pull: $(ls "$early/Frueh" 2> /dev/null | tr '\n' ' ')"
  say "unplug devfrueh frueh.img frueh-gezogen.img"
  status=$(wait_copy 300)
  say "note pull-early: Status $status"
  check "pull-early: the copy fails" "Fehlgeschlagen" "$(json_get current <<< "$status")"
  contains "pull-early: the stick's removal is told" "entfernt" "$(json_get last_error <<< "$status")"
  check "pull-early: of ten" "10" "$(json_get total <<< "$status")"
  done_files=$(json_get done <<< "$status")
  check "pull-early: done counts at most the files before the pull" "yes" \
    "$([ "${done_files:-99}" -le 3 ] 2> /dev/null && echo yes || echo "no ($done_files)")"
fi

# --- Car-radio names onto a stick with a bad sector: what the copy wrote into the stick's root
# goes again, and `done` counts what is left of it there: nothing.
if wanted autoradio-bad-sector; then
  radio=$(stick_mount RADIO 90) || say "FAIL the stick RADIO is mounted by the service"
  req="{\"CopyEvent\":{\"event_path\":$(json_str "$event"),\"target_root\":$(json_str "$radio"),\"album\":$(json_str "$album"),\"autoradio\":true}}"
  check "autoradio-bad-sector: the copy starts" '"Ok"' "$(ask "$req")"
  status=$(wait_copy 300)
  say "note autoradio-bad-sector: Status $status"
  check "autoradio-bad-sector: the copy fails" "Fehlgeschlagen" "$(json_get current <<< "$status")"
  contains "autoradio-bad-sector: the failure names the write error" \
    "Schreibfehler auf dem USB-Stick" "$(json_get last_error <<< "$status")"
  contains "autoradio-bad-sector: what it wrote is removed" "wieder entfernt" \
    "$(json_get last_error <<< "$status")"
  check "autoradio-bad-sector: done counts what is on the stick" "0" \
    "$(json_get done <<< "$status")"
  check "autoradio-bad-sector: of ten" "10" "$(json_get total <<< "$status")"
  lacks "autoradio-bad-sector: no recording is listed" ".mp3" "$(listing "$radio")"
fi

# --- A folder whose directory cluster cannot be read: at its first lookup the kernel stops
# every write to the stick ("corrupted directory … set read-only"; its mount still allows
# them), and copies and deletes say why, not "schreibgeschützt".
if wanted unreadable-folder; then
  lese=$(stick_mount LESEFEHLER 90) || say "FAIL the stick LESEFEHLER is mounted by the service"
  say "note unreadable-folder: ListStick $(listing "$lese")"
  say "note unreadable-folder: mountinfo $(grep " $lese " /proc/self/mountinfo)"
  dmesg | grep -i 'FAT-fs' | tail -4 | sed 's/^/note unreadable-folder: kernel: /' >&3
  said="das System hat das Schreiben gesperrt"
  status=$(copy_event "$lese" "$album")
  say "note unreadable-folder: Status $status"
  check "unreadable-folder: the copy fails" "Fehlgeschlagen" "$(json_get current <<< "$status")"
  contains "unreadable-folder: the copy says the system stopped the writes" "$said" \
    "$(json_get last_error <<< "$status")"
  lacks "unreadable-folder: the copy does not call the stick write-protected" "schreibgeschützt" \
    "$(json_get last_error <<< "$status")"
  check "unreadable-folder: nothing of the copy is on the stick" "0" "$(json_get done <<< "$status")"
  reply=$(ask "{\"Delete\":{\"root\":$(json_str "$lese"),\"names\":[\"Alt\"]}}")
  say "note unreadable-folder: Delete $reply"
  contains "unreadable-folder: the delete says the system stopped the writes" "$said" "$reply"
  lacks "unreadable-folder: the delete does not call the stick write-protected" \
    "schreibgeschützt" "$reply"
  device=$(grep " $lese " /proc/mounts | cut -d' ' -f1)
  reply=$(ask "{\"FormatUsb\":{\"device\":$(json_str "$device"),\"label\":\"NEU\"}}" 120)
  say "note unreadable-folder: FormatUsb $reply"
  # Formatting, the way out the texts name, unmounts it first: it works.
  contains "unreadable-folder: the stick can be formatted" "als FAT32 formatiert" "$reply"
fi

check "the service still answers" '"Pong"' "$(ask '"Ping"')"
# The sticks unmounted, so that the host reads them whole (the service first: it would mount
# them again).
kill "$daemon" 2> /dev/null
for _ in $(seq 1 100); do kill -0 "$daemon" 2> /dev/null || break; sleep 0.1; done
for mp in $(grep '^/dev/sd' /proc/mounts | cut -d' ' -f2); do umount "$mp" || umount -l "$mp"; done
sync
dmesg | grep -i 'I/O error' | head -3 | sed 's/^/note kernel: /' >&3
if [ "$failures" -ne 0 ]; then
  tail -30 /tmp/daemon.err | sed 's/^/note daemon: /' >&3
fi
finish
