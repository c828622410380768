# Shared by the curl scripts that run the real service: sourced inside the private
# mount and network namespaces that they enter.

# private_service_roots WORK: /etc/korvendal, /var/cache/korvendal and /run become the
# test's own folders, and so does /etc/systemd/system, which starts empty whatever the
# machine holds there; /etc is an overlay so that those folders can be made.
private_service_roots() {
  local work=$1
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/ovl/upper,workdir=$work/ovl/work" /etc
  mkdir -p /etc/korvendal
  mount --bind "$work/etc" /etc/korvendal
  mkdir -p /etc/systemd/system "$work/systemd"
  mount --bind "$work/systemd" /etc/systemd/system
  mount -t tmpfs tmpfs /var/cache
  mkdir -p /var/cache/korvendal
  mount --bind "$work/cache" /var/cache/korvendal
  mount -t tmpfs tmpfs /run
  ip link set lo up
}

failures=0
passed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
contains() {  # contains NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) echo "ok   $1"; passed=$((passed + 1)) ;;
    *) echo "FAIL $1: [$2] not in [$3]"; failures=$((failures + 1)) ;;
  esac
}
lacks() {  # lacks NAME NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) echo "FAIL $1: [$2] in [$3]"; failures=$((failures + 1)) ;;
    *) echo "ok   $1"; passed=$((passed + 1)) ;;
  esac
}
