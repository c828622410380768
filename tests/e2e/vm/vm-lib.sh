# The virtual machine of the real-stick tests, sourced by their scripts on the host: Debian's
# kernel (unpacked, never installed), a busybox initramfs that mounts the host's root
# read-only over 9p as the guest's system, the test's own folders (these scripts, the program,
# the work folder) over 9p shares of their own, QEMU without any network device, sticks as USB
# mass-storage devices backed by image files, a monitor socket for unplugs and a serial line
# for the guest's requests and results.

vm_dir=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")

# Folders of the host the guest reads at /kv/TAG: not through the host's root, where the
# guest's own /tmp (and what else it mounts) would hide a clone below /tmp. These scripts are
# always shared, at $vm_guest_vm.
vm_guest_vm=/kv/vm
vm_shares=("vm=$vm_dir")
# vm_share TAG FOLDER: FOLDER read-only at /kv/TAG in the guest.
vm_share() {
  vm_shares+=("$1=$(readlink -f "$2")")
}

# vm_slowness: how many times slower than a quiet machine this one runs now (1 at least),
# from a fixed shell loop timed three times; waits for states and time limits are capped at
# their quiet value times this, so that a busy machine gets room and a hang still ends.
vm_slowness() {
  local quiet_ms=250 total=0 start end _
  for _ in 1 2 3; do
    start=$(date +%s%N)
    bash -c 'for ((i = 0; i < 200000; i++)); do :; done'
    end=$(date +%s%N)
    total=$((total + (end - start) / 1000000))
  done
  local f=$(((total + 3 * quiet_ms - 1) / (3 * quiet_ms)))
  [ "$f" -ge 1 ] || f=1
  # Beyond this the cap would outlast the test's own time-out.
  [ "$f" -le 5 ] || f=5
  echo "$f"
}

# vm_skip TEXT: ends the script as skipped, saying why.
vm_skip() {
  echo "SKIP: $1"
  exit 77
}

# vm_require: skips where the machine lacks what the virtual machine needs.
vm_require() {
  local p
  for p in qemu-system-x86_64 busybox cpio dpkg-deb parted mkfs.vfat fsck.fat mcopy socat; do
    command -v "$p" > /dev/null 2>&1 || vm_skip "$p is missing (scripts/install-deps installs it)"
  done
  [ -e /usr/bin/busybox ] && file_is_static /usr/bin/busybox ||
    vm_skip "busybox is not the static build (busybox-static is missing)"
}

file_is_static() {
  ! ldd "$1" > /dev/null 2>&1
}

# The modules the guest loads, in this order (each with what it depends on).
vm_module_names=(virtio_pci 9pnet_virtio 9p xhci_pci usb_storage sd_mod vfat nls_cp437
  nls_ascii nls_iso8859_1 nls_utf8 overlay crc32c_generic ext4 virtio_blk)

# vm_kernel CACHE: Debian's current kernel package, fetched once into CACHE; kept from it are
# the kernel (CACHE/kernel/vmlinuz) and the modules the guest loads with what they depend on
# (CACHE/kernel/lib/modules/VERSION, their list made by busybox's depmod), a few MB. Sets
# vm_vmlinuz and vm_kver. Later runs reuse it.
vm_kernel() {
  local cache pkg deb m line f
  mkdir -p "$1"
  cache=$(cd "$1" && pwd)
  exec 9> "$cache/.lock"
  flock 9
  # A cache made for another module list is made again.
  if [ "$(cat "$cache/ready" 2> /dev/null)" != "${vm_module_names[*]}" ]; then
    rm -rf "$cache/kernel" "$cache/unpack"
    mkdir -p "$cache/unpack/root"
    pkg=$(apt-cache depends linux-image-amd64 2> /dev/null |
      awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$pkg" ] || { flock -u 9; vm_skip "the package archive offers no linux-image-amd64"; }
    (cd "$cache/unpack" && apt-get download "$pkg" > download.log 2>&1) || {
      flock -u 9
      vm_skip "kernel package $pkg not fetched: $(tail -1 "$cache/unpack/download.log")"
    }
    deb=$(ls "$cache/unpack/"*.deb | head -1)
    # Only the folders the guest's modules come from: the whole tree is 400 MB.
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$cache/unpack/root" --wildcards \
      './boot/vmlinuz-*' './lib/modules/*/modules.order' './lib/modules/*/modules.builtin' \
      './lib/modules/*/kernel/fs/*' './lib/modules/*/kernel/net/9p/*' \
      './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/drivers/usb/*' \
      './lib/modules/*/kernel/drivers/scsi/*' './lib/modules/*/kernel/drivers/block/*' \
      './lib/modules/*/kernel/block/*' './lib/modules/*/kernel/lib/*' \
      './lib/modules/*/kernel/crypto/*'
    rm -f "$deb"
    vm_kver=$(ls "$cache/unpack/root/lib/modules" | head -1)
    local from="$cache/unpack/root/lib/modules/$vm_kver" to="$cache/kernel/lib/modules/$vm_kver"
    busybox depmod -b "$cache/unpack/root" "$vm_kver" 2> /dev/null
    mkdir -p "$to"
    : > "$to/modules.dep"
    local -A seen=()
    for m in "${vm_module_names[@]}"; do
      line=$(grep -E "/${m//_/[_-]}\.ko:" "$from/modules.dep" | head -1)
      [ -n "$line" ] || continue
      for f in ${line/:/}; do
        [ -n "${seen[$f]:-}" ] && continue
        seen[$f]=1
        mkdir -p "$to/$(dirname "$f")"
        cp "$from/$f" "$to/$f"
        grep -E "^$f:" "$from/modules.dep" >> "$to/modules.dep"
      done
    done
    cp "$cache/unpack/root/boot/vmlinuz-"* "$cache/kernel/vmlinuz"
    rm -rf "$cache/unpack"
    echo "${vm_module_names[*]}" > "$cache/ready"
  fi
  flock -u 9
  exec 9>&-
  vm_kver=$(ls "$cache/kernel/lib/modules" | head -1)
  vm_vmlinuz="$cache/kernel/vmlinuz"
  vm_kernel_dir="$cache/kernel"
}

# vm_initramfs OUT: the initramfs (busybox, the init script, the modules) written to OUT.
vm_initramfs() {
  local out=$1 tree f
  tree=$(mktemp -d)
  mkdir -p "$tree"/{bin,dev,proc,sys,host,rw,newroot,lib}
  cp /usr/bin/busybox "$tree/bin/busybox"
  for f in sh mount umount mkdir modprobe insmod sleep cat echo poweroff chroot ls mknod switch_root \
    grep sed tr cut; do
    ln -s busybox "$tree/bin/$f"
  done
  cp "$vm_dir/init" "$tree/init"
  chmod +x "$tree/init"
  cp -r "$vm_kernel_dir/lib/modules" "$tree/lib/"
  echo "${vm_module_names[*]}" > "$tree/modules"
  (cd "$tree" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
  rm -rf "$tree"
}

# vm_stick IMAGE MIB LABEL [SECTORS]: a stick's image as the format does it: an msdos table,
# one FAT32 partition from 1 MiB to the end (SECTORS sectors of 512 bytes per cluster where
# given: 64 for a large stick's 32 KiB). Prints nothing.
vm_stick() {
  local img=$1 mib=$2 label=$3 cluster=()
  [ -n "${4:-}" ] && cluster=(-s "$4")
  rm -f "$img"
  truncate -s "${mib}M" "$img"
  # parted asks udevadm to settle, which an image file does not need.
  parted -s -- "$img" mklabel msdos mkpart primary fat32 1MiB 100% 2>&1 | grep -v udevadm || true
  # A small image with large clusters has fewer than FAT32's suggested clusters: Linux goes
  # by the boot sector's fields, and mkfs.vfat only warns.
  mkfs.vfat -F 32 "${cluster[@]}" -n "$label" --offset=2048 -- "$img" $(((mib - 1) * 1024)) \
    > /dev/null 2>&1
}

# vm_partition IMAGE OUT: the stick's partition copied out, for fsck.fat and mtools.
vm_partition() {
  dd if="$1" of="$2" bs=1M skip=1 status=none
}

# vm_data_sector IMAGE MIB: the image's 512-byte sector MIB MiB into the partition's data
# area (after its reserved sectors and FATs).
vm_data_sector() {
  local img=$1 mib=$2 reserved fats fatsz
  reserved=$(od -An -tu2 -j $((1048576 + 14)) -N2 "$img" | tr -d ' ')
  fats=$(od -An -tu1 -j $((1048576 + 16)) -N1 "$img" | tr -d ' ')
  fatsz=$(od -An -tu4 -j $((1048576 + 36)) -N4 "$img" | tr -d ' ')
  echo $((2048 + reserved + fats * fatsz + mib * 2048))
}

# vm_monitor WORK COMMAND: one command on the QEMU monitor, its output.
vm_monitor() {
  printf '%s\n' "$2" | socat -t 2 - "UNIX-CONNECT:$1/mon.sock" 2> /dev/null || true
}

# vm_hotplug WORK unplug ID [IMAGE COPY] | WORK plug ID NODE: a real unplug of the USB device
# ID (and, once it is gone, a copy of its image as it was then; both names in WORK), or
# plugging the drive NODE in again as device ID.
vm_hotplug() {
  local work=$1 what=$2 id=$3
  if [ "$what" == unplug ]; then
    vm_monitor "$work" "device_del $id" > /dev/null
    local _
    for _ in $(seq 1 $((50 * ${vm_slow:-1}))); do
      vm_monitor "$work" "info usb" | grep -q "ID: $id" || break
      sleep 0.1
    done
    [ -n "${4:-}" ] && cp --sparse=always "$work/$(basename "$4")" "$work/$(basename "$5")"
  else
    vm_monitor "$work" "device_add usb-storage,bus=xhci.0,id=$id,drive=$4,removable=on" > /dev/null
  fi
  echo "(host: $what $id)"
}

# vm_boot WORK SCRIPT [ARGS...] with vm_drives holding QEMU's drive and device arguments:
# boots the guest, which runs SCRIPT ARGS (a path in the guest: below $vm_guest_vm or a share)
# as root in its own root (the host's read-only, with a tmpfs over it). The guest learns how
# slow the machine is (kv.slow); QEMU's own limit (vm_timeout, 600 s on a quiet machine)
# grows with it. The guest's lines on its second serial
# port are handled as they come: "unplug ID" runs device_del ID on the monitor, every other
# line is printed; "power-cut" ends QEMU at once. vm_append adds to the kernel's command line.
# The console goes to WORK/console.log. Returns QEMU's status.
vm_boot() {
  local work=$1 script=$2
  shift 2
  rm -f "$work/ctl.sock" "$work/mon.sock"
  vm_slow=${vm_slow:-$(vm_slowness)}
  local shares=() tags= share
  for share in "${vm_shares[@]}"; do
    shares+=(-virtfs "local,path=${share#*=},mount_tag=kv_${share%%=*},security_model=none,readonly=on,multidevs=remap")
    tags+="${tags:+,}${share%%=*}"
  done
  # no_timer_check: on a loaded host the emulated timer may not tick within the kernel's check of
  # it at boot, which then panics ("IO-APIC + timer doesn't work!"); it guards against broken
  # hardware, which an emulated machine is not.
  local append="console=ttyS0 panic=-1 quiet loglevel=4 no_timer_check kv.script=$script"
  append+=" kv.shares=$tags"
  append+=" kv.slow=$vm_slow ${vm_append:-}"
  local a i=0
  for a in "$@"; do
    append+=" kv.arg$i=$a"
    i=$((i + 1))
  done
  # The translation cache is capped: by default it may grow to 1 GiB per guest, which
  # several guests at once would take from the tests beside them.
  timeout "${vm_timeout:-$((600 * vm_slow))}" qemu-system-x86_64 -accel tcg,tb-size=256 \
    -m "${vm_mem:-1536}" -smp "${vm_cpus:-2}" \
    -nographic -nic none -no-reboot \
    -kernel "$vm_vmlinuz" -initrd "$work/initramfs.gz" -append "$append" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    "${shares[@]}" \
    -serial "file:$work/console.log" \
    -chardev "socket,id=ctl,path=$work/ctl.sock,server=on,wait=on" -serial chardev:ctl \
    -monitor "unix:$work/mon.sock,server=on,wait=off" \
    -device qemu-xhci,id=xhci "${vm_drives[@]}" > "$work/qemu.out" 2>&1 &
  local qemu=$!
  # QEMU never outlives the test (timeout keeps a process group of its own).
  trap "kill $qemu 2> /dev/null || true" EXIT
  for _ in $(seq 1 $((100 * vm_slow))); do [ -S "$work/ctl.sock" ] && break; sleep 0.1; done
  local line
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in
      "unplug "* | "plug "*) vm_hotplug "$work" $line ;;
      power-cut)
        # QEMU ends at once: what the guest had not written to its disks is lost.
        vm_monitor "$work" quit > /dev/null
        echo "(host: power cut)"
        ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < <(socat -u "UNIX-CONNECT:$work/ctl.sock" - 2> /dev/null || true)
  local rc=0
  wait "$qemu" || rc=$?
  return $rc
}
