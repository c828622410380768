#!/usr/bin/env bash
# The real service copies onto real FAT32 sticks: Debian's kernel in a QEMU guest (this
# machine's kernel has no vfat), each stick a USB mass-storage device backed by an image file
# made here with parted and mkfs.vfat, a bad sector from QEMU's blkdebug, a pull by device_del.
# The guest runs the program built here (its folder and the work folder each over a 9p share
# of their own); afterwards fsck.fat and mtools judge the images here, without any kernel.
# Several scenarios share one boot.
#   fat-stick.sh PROGRAM WORK_DIR KERNEL_CACHE
# KORVENDAL_VM_ALL=1 runs the scenarios whose fix is still missing too (their figures before it).
set -euo pipefail
program=$(readlink -f "$1")
work=$2
cache=$3
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=vm-lib.sh
source "$here/vm-lib.sh"

# Every scenario, in the order the guest runs them.
scenarios=(baseline bad-sector pull long-file long-album autoradio fat-chars cluster-slack
  pull-early autoradio-bad-sector unreadable-folder)
# Scenarios whose fix is not on this branch yet, with the fix each waits for; deleting a line
# enables its scenario.
declare -A missing=(
)

[ "$(id -u)" = 0 ] || vm_skip "the guest's 9p share of / needs root"
vm_require
[ -x "$program" ] || vm_skip "no program at $program (scripts/build-shipped builds it)"
rm -rf "$work"
mkdir -p "$work"
work=$(readlink -f "$work")
vm_kernel "$cache"
vm_initramfs "$work/initramfs.gz"

run=()
for s in "${scenarios[@]}"; do
  if [ -n "${missing[$s]:-}" ] && [ -z "${KORVENDAL_VM_ALL:-}" ]; then
    echo "SKIP scenario $s: waits for ${missing[$s]}"
  else
    run+=("$s")
  fi
done
wanted() { [[ " ${run[*]} " == *" $1 "* ]]; }

# --- The data: an event of ten recordings on the test's Nextcloud folder, an event with a
# 247-byte name, car-radio sources with two titles over FAT's limit, names FAT refuses, an
# event of 2,000 files of 1 KiB, an event of ten recordings of 4 MiB.
event="$work/dav/Gottesdienste/2024-03-10 Gottesdienst"
mkdir -p "$event"
echo '{}' > "$event/Gottesdienst.json"
for i in $(seq -w 1 10); do head -c $((256 << 10)) /dev/urandom > "$event/$i Teil.mp3"; done
long_name="$(printf 'L%.0s' $(seq 1 243)).mp3"
mkdir -p "$work/dav/Gottesdienste/2024-03-17 Lang"
head -c $((64 << 10)) /dev/urandom > "$work/dav/Gottesdienste/2024-03-17 Lang/$long_name"
mkdir -p "$work/radio"
for i in 1 2 3 4 5 6 7 8; do
  title="Titel $i"
  [ "$i" = 5 ] || [ "$i" = 6 ] && title="$(printf 'Sehr langer Titel %.0s' $(seq 1 13))$i"
  head -c $((32 << 10)) /dev/urandom > "$work/radio/0$i $title.mp3"
done
mkdir -p "$work/zeichen"
head -c 4096 /dev/urandom > "$work/zeichen/Predigt: Wer?.mp3"
head -c 4096 /dev/urandom > "$work/zeichen/02 Lied.mp3"
many="$work/dav/Gottesdienste/2024-03-24 Viele"
mkdir -p "$many"
head -c 1024 /dev/urandom > "$many/0001 Teil.mp3"
for i in $(seq -w 2 2000); do cp "$many/0001 Teil.mp3" "$many/$i Teil.mp3"; done
early="$work/dav/Gottesdienste/2024-03-31 Frueh"
mkdir -p "$early"
for i in $(seq -w 1 10); do head -c $((4 << 20)) /dev/urandom > "$early/$i Teil.mp3"; done

# --- The sticks: NAMEN, DEFEKT (one sector of its data area fails every write), ZIEHEN,
# KLEIN (32 KiB clusters, about 20 MiB free), FRUEH (pulled at its third file), RADIO (as
# DEFEKT, for car-radio names), LESEFEHLER (the folder "Alt" whose directory cluster fails
# every read).
vm_stick "$work/namen.img" 64 NAMEN
vm_stick "$work/defekt.img" 64 DEFEKT
vm_stick "$work/ziehen.img" 64 ZIEHEN
vm_stick "$work/klein.img" 22 KLEIN 64
vm_stick "$work/frueh.img" 96 FRUEH
vm_stick "$work/radio.img" 64 RADIO
vm_stick "$work/lesefehler.img" 64 LESEFEHLER
head -c 4096 /dev/urandom > "$work/alt.mp3"
# A file of 8 MiB first, so that the folder's cluster lies well away from the root folder and
# from where blkid looks for signatures (a read there would fail those too).
head -c $((8 << 20)) /dev/urandom > "$work/platz.bin"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/lesefehler.img@@1M" "$work/platz.bin" ::/Platz.bin
MTOOLS_SKIP_CHECK=1 mmd -i "$work/lesefehler.img@@1M" ::/Alt
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/lesefehler.img@@1M" "$work/alt.mp3" "::/Alt/01 Alt.mp3"
# blkdebug_error FILE EVENT SECTOR: every EVENT (write_aio, read_aio) covering SECTOR fails
# with EIO.
blkdebug_error() {
  cat > "$1" <<CFG
[inject-error]
event = "$2"
errno = "5"
sector = "$3"
once = "off"
CFG
}
blkdebug_error "$work/defekt.blkdebug" write_aio "$(vm_data_sector "$work/defekt.img" 1)"
blkdebug_error "$work/radio.blkdebug" write_aio "$(vm_data_sector "$work/radio.img" 1)"
# The first sector of the directory cluster of "Alt", from the root folder's short entry.
alt_sector=$(python3 - "$work/lesefehler.img" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    img = f.read()
part = 1 << 20
bps, spc, reserved, fats = struct.unpack_from("<HBHB", img, part + 11)
fatsz, = struct.unpack_from("<I", img, part + 36)
root, = struct.unpack_from("<I", img, part + 44)
data = reserved + fats * fatsz
def sector(cluster):
    return data + (cluster - 2) * spc
at = part + sector(root) * bps
for off in range(at, at + spc * bps, 32):
    entry = img[off:off + 32]
    if entry[0] == 0:
        break
    if entry[0] == 0xE5 or entry[11] == 0x0F:
        continue
    if entry[:11] == b"ALT        ":
        hi, = struct.unpack_from("<H", entry, 20)
        lo, = struct.unpack_from("<H", entry, 26)
        print(part // 512 + sector((hi << 16) | lo) * bps // 512)
        break
PY
)
[ -n "$alt_sector" ] || { echo "FAIL the folder Alt is on the stick LESEFEHLER"; exit 1; }
blkdebug_error "$work/lesefehler.blkdebug" read_aio "$alt_sector"
vm_drives=(
  -blockdev "driver=raw,node-name=namen,file.driver=file,file.filename=$work/namen.img"
  -device usb-storage,bus=xhci.0,id=devnamen,drive=namen,removable=on
  -blockdev "driver=raw,node-name=defekt,file.driver=blkdebug,file.config=$work/defekt.blkdebug,file.image.driver=file,file.image.filename=$work/defekt.img"
  -device usb-storage,bus=xhci.0,id=devbad,drive=defekt,removable=on
  -blockdev "driver=raw,node-name=pull,file.driver=file,file.filename=$work/ziehen.img"
  -device usb-storage,bus=xhci.0,id=devpull,drive=pull,removable=on
  -blockdev "driver=raw,node-name=klein,file.driver=file,file.filename=$work/klein.img"
  -device usb-storage,bus=xhci.0,id=devklein,drive=klein,removable=on
  -blockdev "driver=raw,node-name=frueh,file.driver=file,file.filename=$work/frueh.img"
  -device usb-storage,bus=xhci.0,id=devfrueh,drive=frueh,removable=on
  -blockdev "driver=raw,node-name=radio,file.driver=blkdebug,file.config=$work/radio.blkdebug,file.image.driver=file,file.image.filename=$work/radio.img"
  -device usb-storage,bus=xhci.0,id=devradio,drive=radio,removable=on
  -blockdev "driver=raw,node-name=lese,file.driver=blkdebug,file.config=$work/lesefehler.blkdebug,file.image.driver=file,file.image.filename=$work/lesefehler.img"
  -device usb-storage,bus=xhci.0,id=devlese,drive=lese,removable=on
)

started=$(date +%s)
list=$(IFS=,; echo "${run[*]}")
out="$work/guest.out"
rc=0
vm_share prog "$(dirname "$program")"
vm_share work "$work"
vm_boot "$work" "$vm_guest_vm/fat-guest.sh" "/kv/prog/$(basename "$program")" /kv/work "$list" |
  tee "$out" || rc=$?
echo "guest ran $(($(date +%s) - started)) s (QEMU status $rc)"
failures=$(grep -c '^FAIL' "$out" || true)
if ! grep -q 'ok   the service still answers' "$out"; then
  echo "FAIL the guest did not finish its scenarios; the console's end:"
  tail -40 "$work/console.log"
  failures=$((failures + 1))
fi

# --- Judged here: fsck.fat and mtools on the images.
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
verdict() {  # verdict NAME PASSED
  if [ "$2" = yes ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
# fsck_text IMAGE: fsck.fat -n on the image's partition: its status, then its words on one line.
fsck_text() {
  vm_partition "$1" "$work/part.img"
  local text status=0
  text=$(fsck.fat -n "$work/part.img" 2>&1) || status=$?
  echo "$status $(tr '\n' ' ' <<< "$text" | cut -c1-600)"
}
judge_fsck() {  # judge_fsck NAME IMAGE
  local text
  text=$(fsck_text "$2")
  echo "note $1: fsck.fat -n: status $text"
  verdict "$1: fsck.fat -n is clean" "$([ "${text%% *}" = 0 ] && echo yes || echo no)"
}
# whole IMAGE FOLDER SOURCE_DIR: sets present and intact: how many of SOURCE_DIR's recordings
# are in FOLDER of the image, and how many of those are whole.
whole() {
  vm_partition "$1" "$work/part.img"
  local f n
  present=0 intact=0
  for f in "$3"/*.mp3; do
    n=$(basename "$f")
    if mtype -i "$work/part.img" "::/$2/$n" > "$work/file" 2> /dev/null; then
      present=$((present + 1))
      cmp -s "$work/file" "$f" && intact=$((intact + 1))
    fi
  done
  echo "note $2: $present file(s) of $(ls "$3"/*.mp3 | wc -l) there, $intact whole"
}
album="2024-03-10 Gottesdienst"
judge_fsck namen "$work/namen.img"
if wanted baseline; then
  whole "$work/namen.img" Geprueft "$event"
  verdict "baseline: 10 of 10 whole" "$([ "$intact" = 10 ] && echo yes || echo no)"
fi
if wanted bad-sector; then
  judge_fsck bad-sector "$work/defekt.img"
  whole "$work/defekt.img" "$album" "$event"
  verdict "bad-sector: every file under the album's own name is whole" \
    "$([ "$present" = "$intact" ] && echo yes || echo no)"
  # What a failed copy keeps of a new album is whole too.
  whole "$work/defekt.img" "$album (unvollständig)" "$event"
  verdict "bad-sector: every file kept as unfinished is whole" \
    "$([ "$present" = "$intact" ] && echo yes || echo no)"
fi
if wanted pull; then
  if [ -e "$work/ziehen-gezogen.img" ]; then
    # A stick pulled while mounted keeps its dirty bit and a stale free count: fsck.fat's
    # words are noted, the files judged.
    echo "note pull: at the pull: fsck.fat -n: status $(fsck_text "$work/ziehen-gezogen.img")"
    whole "$work/ziehen-gezogen.img" "$album" "$event"
    verdict "pull: 10 of 10 whole at the pull" "$([ "$intact" = 10 ] && echo yes || echo no)"
  else
    verdict "pull: the stick's image was taken at the pull" no
  fi
  echo "note pull: after plugging in again: fsck.fat -n: status $(fsck_text "$work/ziehen.img")"
fi
if wanted long-file; then
  whole "$work/namen.img" Lang "$work/dav/Gottesdienste/2024-03-17 Lang"
  verdict "long-file: the file is on the stick, whole" "$([ "$intact" = 1 ] && echo yes || echo no)"
fi
if wanted autoradio; then
  vm_partition "$work/namen.img" "$work/part.img"
  echo "note autoradio: the stick's root: $(mdir -b -i "$work/part.img" ::/ 2>&1 | tr '\n' '|' | cut -c1-2000)"
fi
if wanted cluster-slack; then
  judge_fsck cluster-slack "$work/klein.img"
  # A fresh FAT32 holds its root folder alone: "1 files, 1/N clusters".
  text=$(fsck_text "$work/klein.img")
  verdict "cluster-slack: nothing was written to the stick" \
    "$([[ "$text" == *": 1 files, 1/"* ]] && echo yes || echo no)"
fi
if wanted pull-early; then
  if [ -e "$work/frueh-gezogen.img" ]; then
    echo "note pull-early: at the pull: fsck.fat -n: status $(fsck_text "$work/frueh-gezogen.img")"
    whole "$work/frueh-gezogen.img" "2024-03-31 Frueh" "$early"
  else
    verdict "pull-early: the stick's image was taken at the pull" no
  fi
fi
if wanted autoradio-bad-sector; then
  judge_fsck autoradio-bad-sector "$work/radio.img"
  vm_partition "$work/radio.img" "$work/part.img"
  root_files=$(mdir -b -i "$work/part.img" ::/ 2> /dev/null | grep -c '\.mp3$' || true)
  verdict "autoradio-bad-sector: no recording of the failed copy is in the stick's root" \
    "$([ "$root_files" = 0 ] && echo yes || echo "no ($root_files)")"
fi
if wanted unreadable-folder; then
  # Formatted at the end: a fresh FAT32 holds its root folder alone.
  text=$(fsck_text "$work/lesefehler.img")
  echo "note unreadable-folder: fsck.fat -n: status $text"
  verdict "unreadable-folder: the formatted stick is clean and empty" \
    "$([[ "$text" == "0 "*": 1 files, 1/"* ]] && echo yes || echo no)"
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
