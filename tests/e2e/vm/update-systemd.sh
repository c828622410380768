#!/usr/bin/env bash
# The units as `cmake --install` installs them, with the host's systemd as the guest's init:
# the guest's root is the host's (read-only over 9p) under an ext4 disk that outlives the
# machine, on a machine that has booted before (/etc/.updated newer than /usr). The guest
# makes the socket's group with a second `cmake --install`, mounts, copies onto, ejects and
# formats a real FAT stick (a USB disk of the guest) with the hardened service, and installs
# new builds with `korvendal --update` from a local update folder. Good builds (the program
# itself with a newer version text) whose start takes 15 s, 60 s and 150 s must be kept, also
# when the run is killed after their answer and when the power goes during their probation.
# A good build stopped four times in its probation (a clean shutdown, a power cut, a restart of
# its unit, a power cut) is kept: a stop is no failure. Builds that answer and then fall over
# (one stops serving after 20 s, one crashes after 30 s, one exits with status 0 after 20 s),
# and builds that never serve (exit 1, exit 0, hang) whose runs are killed (kill -9), must give
# way to the previous program after their tries, without a person or a reboot, and be barred;
# so also when the recovery step itself is killed at each of its steps, and after a power cut
# (QEMU killed) while a run waits. At the end a table of what became of each build. The
# scenarios run in groups, each in a guest of its own, side by side.
#   update-systemd.sh BUILD_DIR WORK_DIR KERNEL_CACHE
# BUILD_DIR may be a build of an older commit (its program and units installed as they were):
# the figures before a change.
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
# KORVENDAL_VM_UNITS_FROM=COMMIT: the units of that commit of this repository instead (the
# figures before a change); the guest then installs nothing itself.
if [ -n "${KORVENDAL_VM_UNITS_FROM:-}" ]; then
  for u in korvendal-daemon.service korvendal-update.service korvendal-auto-update.service; do
    git -C "$here" show "$KORVENDAL_VM_UNITS_FROM:packaging/$u.in" |
      sed "s|@KORVENDAL_BINARY@|/usr/local/bin/korvendal|g; s|@KORVENDAL_RECOVER@|/usr/local/lib/korvendal/korvendal-update-recover|g" > "$units/$u"
  done
  git -C "$here" show "$KORVENDAL_VM_UNITS_FROM:packaging/korvendal-update.timer" > "$units/korvendal-update.timer"
  mkdir -p "$up/var/lib/kv-vm"
  echo "$KORVENDAL_VM_UNITS_FROM" > "$up/var/lib/kv-vm/units-from"
  echo "(units of $KORVENDAL_VM_UNITS_FROM)"
fi
etc=$up/etc/systemd/system
mkdir -p "$etc/multi-user.target.wants"
ln -s /usr/local/lib/systemd/system/korvendal-daemon.service "$etc/multi-user.target.wants/"
for u in getty@tty1.service serial-getty@ttyS0.service serial-getty@ttyS1.service \
  postgresql.service e2scrub_reap.service systemd-timesyncd.service systemd-pstore.service \
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
  man-db.timer remote-fs.target systemd-networkd.service systemd-resolved.service \
  systemd-logind.service getty.target cron.service ssh.service; do
  ln -sf /dev/null "$etc/$u"
done
mkdir -p "$up/var/lib/kv-vm"
cat > "$up/var/lib/kv-vm/run" <<RUN
#!/bin/sh
exec /bin/bash $vm_guest_vm/update-guest.sh "\$(sed -n 's/.*kv\.phase=\([a-z0-9]*\).*/\1/p' /proc/cmdline)" \\
  "\$(sed -n 's/.*kv\.group=\([a-z0-9]*\).*/\1/p' /proc/cmdline)"
RUN
chmod 0755 "$up/var/lib/kv-vm/run"
# A machine without udev (this one's root is the guest's) gets a stand-in for the format's
# `udevadm settle`: nothing there would wait for udev.
if ! command -v udevadm > /dev/null; then
  mkdir -p "$up/usr/local/sbin"
  printf '#!/bin/sh\nexit 0\n' > "$up/usr/local/sbin/udevadm"
  chmod 0755 "$up/usr/local/sbin/udevadm"
fi
# The test's drop-in for the service: a short probation, and a step before the program starts
# that makes the start of one offered build take longer (its sum and the seconds in files).
mkdir -p "$etc/korvendal-daemon.service.d"
cat > "$etc/korvendal-daemon.service.d/kv-vm.conf" <<'UNIT'
[Service]
Environment=KORVENDAL_PROBATION_SECONDS=60
ExecStartPre=/bin/sh /var/lib/kv-vm/slow-start
UNIT
cat > "$up/var/lib/kv-vm/slow-start" <<'SH'
d=$(cat /var/lib/kv-vm/start-delay 2> /dev/null || echo 0)
if [ "${d:-0}" -gt 0 ] && [ "$(sha256sum < /usr/local/bin/korvendal | cut -d' ' -f1)" = "$(cat /var/lib/kv-vm/slow.sha256)" ]; then
  sleep "$d"
fi
exit 0
SH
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
{"config_version": 1, "https_port": 18451, "auto_mount": true, "verify_checksum": false,
 "nextcloud": {"server_url": "http://127.0.0.1:18091", "username": "kiosk", "app_password": "app-pw"},
 "event_types": [{"name": "Gottesdienste", "nextcloud_path": "/Gottesdienste/", "folder_filter": "", "view_mode": "month"}],
 "cache": {"fill_interval_hours": 0},
 "update": {"local_dir": "/var/lib/kv-update", "auto_install": false}}
JSON
chmod 0600 "$up/etc/korvendal/config.json"
# The new builds the guest offers one after the other: the installed program with the newer
# version texts 0.0.41 to 0.0.46 (its version text is in the file once); one that exits at
# once with status 1, one with status 0, one that accepts on the service's socket and never
# answers; and three that serve (READY, their version, WATCHDOG) and then stop answering after
# 20 s, exit with 1 after 30 s, or exit with 0 after 20 s.
builds=$up/var/lib/kv-vm/builds
mkdir -p "$builds"
installed_version=$("$up/usr/local/bin/korvendal" --version | cut -d' ' -f2)
for n in 1 2 3 4 5 6; do
  python3 - "$up/usr/local/bin/korvendal" "$builds/good4$n" "$installed_version" "0.0.4$n" <<'PY'
import sys
src, dst, old, new = sys.argv[1:]
data = open(src, "rb").read()
if len(old) != len(new) or data.count(old.encode()) != 1:
    sys.exit("the version text %r is not in %s exactly once" % (old, src))
open(dst, "wb").write(data.replace(old.encode(), new.encode()))
PY
  chmod 0755 "$builds/good4$n"
  [ "$("$builds/good4$n" --version)" == "korvendal 0.0.4$n" ] || { echo "FAIL the build good4$n says $("$builds/good4$n" --version)"; exit 1; }
done
for b in serve20:stop:20 crash30:crash:30 exit0after20:exit0:20 hang:hang:0; do
  IFS=: read -r file mode after <<< "$b"
  sed "s/@MODE@/$mode/; s/@AFTER@/$after/" > "$builds/$file" <<'PY'
#!/usr/bin/python3
# A build that serves for a while (READY, its version, WATCHDOG=1), then with "stop" accepts
# without answering and no longer tells systemd that it serves, with "crash" exits with 1,
# with "exit0" exits with 0, as if it had been asked to; with "hang" it never serves: it
# accepts on the service's socket and never answers.
import os, socket, threading, time
MODE, AFTER = "@MODE@", @AFTER@
def notify(message):
    addr = os.environ.get("NOTIFY_SOCKET", "")
    if not addr:
        return
    if addr.startswith("@"):
        addr = "\0" + addr[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(message.encode(), addr)
    finally:
        s.close()
path = os.environ.get("KORVENDAL_SOCKET", "/run/korvendal.sock")
try:
    os.unlink(path)
except OSError:
    pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(64)
began = time.monotonic()
def serving():
    return time.monotonic() - began < AFTER
held = []
def answer(conn):
    f = conn.makefile("rwb")
    for line in f:
        if not serving():
            held.append(conn)
            return
        req = line.strip()
        if req in (b'"Version"', b'{"Version":null}'):
            f.write(b'{"Version":"99.0.0"}\n')
        elif req in (b'"Ping"', b'{"Ping":null}'):
            f.write(b'"Pong"\n')
        elif req in (b'"Status"', b'{"Status":null}'):
            f.write(b'{"Status":{"active":false,"done":0,"total":0,"current":"","last_error":null}}\n')
        else:
            f.write(b'{"Error":"unbekannt"}\n')
        f.flush()
def watchdog():
    while serving():
        notify("WATCHDOG=1")
        time.sleep(5)
    if MODE == "crash":
        os._exit(1)
    if MODE == "exit0":
        os._exit(0)
if MODE != "hang":
    notify("READY=1")
    threading.Thread(target=watchdog, daemon=True).start()
while True:
    conn = srv.accept()[0]
    if serving():
        threading.Thread(target=answer, args=(conn,), daemon=True).start()
    else:
        held.append(conn)
PY
done
printf '#!/bin/sh\nexit 1\n' > "$builds/exit1"
printf '#!/bin/sh\nexit 0\n' > "$builds/exit0"
chmod 0755 "$builds"/*
chmod 0700 "$up/var/lib/kv-update"
sha256sum < "$up/usr/local/bin/korvendal" | cut -d' ' -f1 > "$up/var/lib/kv-vm/old.sha256"
echo "$build" > "$up/var/lib/kv-vm/build-dir"
# The guest's `cmake --install` reads the build tree and the sources at the paths the build
# names; below /tmp the guest's own /tmp hides them on the host's root, so both come by shares
# of their own and the guest puts them where the build looks.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$source_dir" ] || source_dir=$(readlink -f "$here/../../..")
echo "$source_dir" > "$up/var/lib/kv-vm/source-dir"
vm_share src "$source_dir"
vm_share build "$build"
# An event of the test's Nextcloud folder (rclone serves it in the guest).
event="$up/var/lib/kv-vm/dav/Gottesdienste/2024-03-10 Gottesdienst"
mkdir -p "$event"
echo '{}' > "$event/Gottesdienst.json"
for i in 1 2 3 4 5 6; do head -c $((128 << 10)) /dev/urandom > "$event/0$i Teil.mp3"; done
# A machine that has booted before: systemd-sysusers.service (ConditionNeedsUpdate=/etc) is
# skipped at boot.
touch -d '2001-01-01' "$up/usr"
touch "$up/etc/.updated"
chown -R 0:0 "$tree"
mke2fs -q -t ext4 -d "$tree" "$work/upper.img" 512M

# The groups of scenarios, each in a guest of its own, side by side: most of a scenario's time
# is waiting (slow starts, probations, the watchdog), so the guests share the machine well.
# KORVENDAL_VM_GROUPS="all" runs every scenario in one guest, one after the other.
read -ra groups <<< "${KORVENDAL_VM_GROUPS:-machine starts slow150 fallover neverserve powercut stops}"
vm_slow=${vm_slow:-$(vm_slowness)}
started=$(date +%s)

# run_group GROUP: its guest's boots (the power cut's group boots three times), in WORK/GROUP;
# its lines in WORK/GROUP/guest.out.
run_group() {
  local g=$1 gw=$work/$1 phase limit verdicts out
  # Stopped from outside: the EXIT trap of vm_boot ends its QEMU.
  trap 'exit 143' TERM
  mkdir -p "$gw"
  cp --sparse=always "$work/upper.img" "$gw/upper.img"
  cp "$work/initramfs.gz" "$gw/initramfs.gz"
  vm_drives=(-drive "file=$gw/upper.img,format=raw,if=virtio,cache=writeback")
  if [ "$g" == machine ] || [ "$g" == all ]; then
    # The stick: a real FAT32 image as a USB disk of the guest.
    vm_stick "$gw/namen.img" 64 NAMEN
    vm_drives+=(-blockdev "driver=raw,node-name=namen,file.driver=file,file.filename=$gw/namen.img"
      -device usb-storage,bus=xhci.0,id=devnamen,drive=namen,removable=on)
  fi
  # Six guests at once: each with less memory than the default (it fills what it has with
  # caches), so that the suite beside them keeps room.
  vm_mem=1024
  local phases=(first)
  [ "$g" == powercut ] && phases=(first second third)
  # A good build stopped in its probation: each boot ends by a clean shutdown or a power cut.
  [ "$g" == stops ] && phases=(stop1 stop2 stop3 stop4)
  [ "$g" == all ] && phases=(first second third stop1 stop2 stop3 stop4)
  out=$gw/guest.out
  : > "$out"
  for phase in "${phases[@]}"; do
    vm_append="kv.upper=/dev/vda kv.init=systemd kv.phase=$phase kv.group=$g systemd.show_status=0"
    echo "--- $g: boot $phase" >> "$out"
    # One guest with every scenario waits for starts that take long, probations, three start
    # time-outs of a build that hangs and several recoveries.
    case $g:$phase in
      all:first) limit=5400 ;;
      *:first | *:second | *:stop1) limit=1800 ;;
      *) limit=900 ;;
    esac
    verdicts=$(grep -c '^verdict ' "$out" || true)
    vm_timeout=$((limit * vm_slow)) vm_boot "$gw" none >> "$out" 2>&1 || true
    cp "$gw/console.log" "$gw/console-$phase.log"
    # A boot that ended without its verdict (QEMU ended from outside, its limit passed) ran only
    # part of its scenarios.
    if [ "$(grep -c '^verdict ' "$out" || true)" -le "$verdicts" ] &&
      ! grep -q '^(host: power cut)' <(tail -3 "$out"); then
      echo "FAIL the $phase boot finished its scenarios" >> "$out"
    fi
  done
  echo "--- $g: the boots took $(($(date +%s) - started)) s" >> "$out"
}

pids=()
for g in "${groups[@]}"; do
  run_group "$g" &
  pids+=($!)
done
# The guests end with this script, also when it is stopped (each QEMU goes with its group).
trap 'kill "${pids[@]}" 2> /dev/null || true' EXIT
wait "${pids[@]}" || true
trap - EXIT
failures=0
for g in "${groups[@]}"; do
  cat "$work/$g/guest.out"
  n=$(grep -c '^FAIL' "$work/$g/guest.out" || true)
  if [ "$n" -ne 0 ]; then
    echo "--- $g: the end of its last console"
    tail -30 "$(ls -t "$work/$g"/console-*.log | head -1)"
  fi
  failures=$((failures + n))
done
echo "the guests took $(($(date +%s) - started)) s side by side (slowness $vm_slow)"
echo "--- what became of each build"
for g in "${groups[@]}"; do sed -n 's/^figure //p' "$work/$g/guest.out"; done
echo "$failures failed"
[ "$failures" -eq 0 ]
