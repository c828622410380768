#!/usr/bin/env bash
# The update folder never lies on a stick: a FAT stick shows every file as root's 0755, so a
# newer manifest and program there would be installed and run as root. The real
# `korvendal --update` in private mount and network namespaces, its program file a hard link
# of its own (what an install would replace), the update folder below /media: the run says
# why in German and installs nothing. There is no vfat in the test kernel: the stick is a
# folder below the stick mount root; the file-system type is judged by the in-process tests.
#   update-stick.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2"
chmod 755 "$work"
mkdir -p "$work/prog" "$work/stick/sdb1/update"
ln "$program" "$work/prog/korvendal" 2>/dev/null || cp "$program" "$work/prog/korvendal"
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18447, "auto_mount": false,
 "update": {"remote_url": "", "local_dir": "/media/sdb1/update", "auto_install": true},
 "cache": {"fill_interval_hours": 0}}
JSON
# What a stick in that port carries, as FAT shows it: root's, 0755 and 0644.
printf '#!/bin/sh\necho vom Stick\n' > "$work/stick/sdb1/update/korvendal"
sum=$(sha256sum < "$work/stick/sdb1/update/korvendal" | cut -d' ' -f1)
printf '{"version":"99.0.0","sha256":"%s"}\n' "$sum" > "$work/stick/sdb1/update/manifest.json"
chmod 755 "$work/stick" "$work/stick/sdb1" "$work/stick/sdb1/update"

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
mkdir -p /media
mount --bind "$work/stick" /media
before=$(sha256sum < "$work/prog/korvendal")
out=$(KORVENDAL_SOCKET=/run/korvendal.sock PATH="$work/bin:$PATH" ASAN_OPTIONS=detect_leaks=0 \
  timeout 120 "$work/prog/korvendal" --update 2>&1 || true)
echo "$out"
contains "the run says why" \
  "Update-Prüfung fehlgeschlagen: Update-Ordner /media/sdb1/update wird nicht verwendet: Er liegt unter /media, wo USB-Sticks eingebunden werden" \
  "$out"
lacks "nothing installed" "Aktualisiert auf" "$out"
check "the program file is unchanged" "$before" "$(sha256sum < "$work/prog/korvendal")"
check "no backup was written" "" "$(ls -A "$work/prog" | grep -v -e '^korvendal$' -e '^.korvendal.lock$' || true)"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
