#!/usr/bin/env bash
# An update cut short, with the host's systemd as the guest's init and the units as
# `cmake --install` installs them: the guest's root is the host's (read-only over 9p) under an
# ext4 disk that outlives the machine. A new build that exits at once is installed by
# `korvendal --update` from a local update folder; the run is killed (kill -9) while it waits
# for the build's confirmation, and later, the same again, the power is cut (QEMU killed). Each
# time the previous program must come back and its service run, without a person.
#   update-systemd.sh BUILD_DIR WORK_DIR KERNEL_CACHE
set -euo pipefail
build=$(readlink -f "$1")
work=$2
cache=$3
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=vm-lib.sh
source "$here/vm-lib.sh"
# While a fix the scenario needs is missing on a branch, naming it here skips the scenario:
#   missing="the recovery of an unconfirmed install by the service's unit"
missing=

[ "$(id -u)" = 0 ] || vm_skip "the guest's 9p share of / needs root"
vm_require
[ -x /lib/systemd/systemd ] || vm_skip "no systemd on this machine"
command -v mke2fs > /dev/null || vm_skip "mke2fs is missing"
[ -x "$build/src/app/korvendal" ] || vm_skip "no program in $build (scripts/build-shipped builds it)"
if [ -n "${missing:-}" ] && [ -z "${KORVENDAL_VM_ALL:-}" ]; then
  echo "SKIP: waits for $missing"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
work=$(readlink -f "$work")
vm_kernel "$cache"
vm_initramfs "$work/initramfs.gz"

# --- The upper layer: the program and its units as installed, enabled; what the machine's
# image would start and this test does not need, masked; the scenario's unit.
tree=$work/tree
up=$tree/upper
mkdir -p "$up" "$tree/work"
DESTDIR=$up cmake --install "$build" --prefix /usr/local --strip > "$work/install.log"
units=$up/usr/local/lib/systemd/system
[ -e "$units/korvendal-daemon.service" ] || { cat "$work/install.log"; echo "FAIL the units are installed"; exit 1; }
etc=$up/etc/systemd/system
mkdir -p "$etc/multi-user.target.wants"
ln -s /usr/local/lib/systemd/system/korvendal-daemon.service "$etc/multi-user.target.wants/"
for u in getty@tty1.service serial-getty@ttyS0.service serial-getty@ttyS1.service \
  postgresql.service e2scrub_reap.service systemd-timesyncd.service systemd-pstore.service \
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
  man-db.timer remote-fs.target systemd-networkd.service systemd-resolved.service \
  systemd-logind.service getty.target cron.service ssh.service korvendal-update.timer; do
  ln -sf /dev/null "$etc/$u"
done
mkdir -p "$up/var/lib/kv-vm"
cat > "$up/var/lib/kv-vm/run" <<RUN
#!/bin/sh
exec /bin/bash $vm_guest_vm/update-guest.sh "\$(sed -n 's/.*kv\.phase=\([a-z]*\).*/\1/p' /proc/cmdline)"
RUN
chmod 0755 "$up/var/lib/kv-vm/run"
cat > "$etc/kv-vm-scenario.service" <<'UNIT'
[Unit]
Description=Real-stick test scenario
After=korvendal-daemon.service

[Service]
Type=simple
ExecStart=/var/lib/kv-vm/run
UNIT
ln -s ../kv-vm-scenario.service "$etc/multi-user.target.wants/kv-vm-scenario.service"
mkdir -p "$up/etc/korvendal" "$up/var/lib/kv-vm" "$up/var/lib/kv-update"
cat > "$up/etc/korvendal/config.json" <<'JSON'
{"config_version": 1, "https_port": 18451, "auto_mount": false,
 "cache": {"fill_interval_hours": 0},
 "update": {"local_dir": "/var/lib/kv-update", "auto_install": false}}
JSON
# The new build: it exits at once, whatever it is asked.
printf '#!/bin/sh\nexit 1\n' > "$up/var/lib/kv-update/korvendal"
chmod 0755 "$up/var/lib/kv-update/korvendal"
new_sum=$(sha256sum < "$up/var/lib/kv-update/korvendal" | cut -d' ' -f1)
printf '{"version": "99.0.0", "sha256": "%s"}\n' "$new_sum" > "$up/var/lib/kv-update/manifest.json"
chmod 0700 "$up/var/lib/kv-update"
echo "$new_sum" > "$up/var/lib/kv-vm/new.sha256"
sha256sum < "$up/usr/local/bin/korvendal" | cut -d' ' -f1 > "$up/var/lib/kv-vm/old.sha256"
chown -R 0:0 "$tree"
mke2fs -q -t ext4 -d "$tree" "$work/upper.img" 512M

vm_drives=(-drive "file=$work/upper.img,format=raw,if=virtio,cache=writeback")
started=$(date +%s)
out=$work/guest.out
: > "$out"
for phase in first second; do
  vm_append="kv.upper=/dev/vda kv.init=systemd kv.phase=$phase systemd.show_status=0"
  echo "--- boot: $phase"
  vm_boot "$work" none | tee -a "$out" || true
  cp "$work/console.log" "$work/console-$phase.log"
done
echo "both boots took $(($(date +%s) - started)) s"
failures=$(grep -c '^FAIL' "$out" || true)
grep -q '^verdict ' "$out" || { echo "FAIL the guest finished its scenario"; tail -30 "$work/console-second.log"; failures=$((failures + 1)); }
echo "$failures failed"
[ "$failures" -eq 0 ]
