#!/bin/bash
# Run in the guest of update-systemd.sh by a unit of systemd, the guest's init, outside the
# service's namespaces: the units as installed, on a machine that has booted before.
#   update-guest.sh first    the socket's group made by `cmake --install`; the stick mounted
#                            and copied onto by the hardened service, seen from here; good
#                            builds whose start takes 15 s, 60 s and 150 s; a good build whose
#                            run is killed once it answered; a build that serves 20 s and then
#                            stops, one that crashes 30 s after its answer; builds installed
#                            and their runs killed (kill -9): one that exits 1, one that exits
#                            0, one that hangs; the recovery step killed at each of its steps;
#                            the service's process stopped; the stick ejected, mounted again
#                            and formatted; then a power cut while a run waits
#   update-guest.sh second   after the power cut: what runs; then a good build and a power cut
#                            during its probation
#   update-guest.sh third    after that power cut: the build serves out its probation
#   update-guest.sh stop1 … stop4   a good build stopped in its probation, boot after boot: a
#                            clean shutdown, a power cut, a restart of its unit and a power cut,
#                            then it serves out its probation and is kept
# Every wait is for a state, with a cap far above what it takes on a loaded machine (its quiet
# value times the machine's slowness). Each scenario ends with a line "figure NAME: …" that
# says what became of the build and when, also where a check failed (the figures of a release
# that lacks a fix).
#   update-guest.sh PHASE GROUP   the first boot's scenarios of GROUP only (machine, starts,
#                                 slow150, fallover, neverserve, powercut, stops: a guest of its
#                                 own for each, side by side), or all of them (all)
set -uo pipefail
phase=$1
group=${2:-all}
# shellcheck source=guest-lib.sh
source "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
# runs GROUP: whether this guest runs that group's scenarios.
runs() { [ "$group" == all ] || [ "$group" == "$1" ]; }
say "note group $group, phase $phase; slowness $slow (calibration $calibration_ms ms)"
bin=/usr/local/bin
program=$bin/korvendal
old_sum=$(cat /var/lib/kv-vm/old.sha256)
# The build that runs after each scenario (a good build that was kept becomes it).
[ -e /var/lib/kv-vm/current.sha256 ] && old_sum=$(cat /var/lib/kv-vm/current.sha256)
new_sum=
# The period of a build's probation in this guest (the unit's environment sets it).
probation=60
sum() { sha256sum "$program" 2> /dev/null | cut -d' ' -f1; }
pending() { [ -e "$bin/.korvendal.pending" ] && echo yes || echo no; }
# barred SUM: whether .korvendal.failed names that build.
barred() { [ "$(sed -n 2p "$bin/.korvendal.failed" 2> /dev/null)" == "$1" ] && echo yes || echo no; }
record_line() { sed -n "${1}p" "$bin/.korvendal.pending" 2> /dev/null; }
restarts() { systemctl show -p NRestarts --value korvendal-daemon.service; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds (polled every 0.5 s), at most SECONDS
# times the slowness; whether it did.
wait_for() {
  local cap start=$SECONDS
  cap=$(scaled "$1")
  shift
  while [ $((SECONDS - start)) -lt "$cap" ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
no_record() { [ ! -e "$bin/.korvendal.pending" ]; }
answers() { [ "$(ask '"Version"' 5)" == "{\"Version\":\"$1\"}" ]; }
# keep FILE…: the test's own notes on the disk that outlives the machine, synced (nothing else
# is: a power cut finds the program's files as the program left them).
keep() { sync "$@" /var/lib/kv-vm; }
the_build_runs() { [ "$(sum)" == "$new_sum" ] && [ "$(active)" == active ]; }
active() { systemctl is-active korvendal-daemon.service 2> /dev/null; }
fail() { say "FAIL $1"; failures=$((failures + 1)); }
pass() { say "ok   $1"; }
end_guest() {
  say "verdict $failures"
  sync
  systemctl --force --force poweroff
  sleep 600
}
# clean_shutdown: the machine goes down as a person's poweroff takes it: every unit stopped.
clean_shutdown() {
  say "verdict $failures"
  sync
  systemctl poweroff
  sleep 600
}

# serving SECONDS: waits until the previous program is back and its service answers (at most
# SECONDS times the slowness); notes how long that took.
serving() {
  local start=$SECONDS cap
  cap=$(scaled "$1")
  while [ $((SECONDS - start)) -lt "$cap" ]; do
    if [ "$(sum)" == "$old_sum" ] && [ "$(active)" == active ] &&
      [ "$(ask '"Ping"' 2)" == '"Pong"' ]; then
      say "note serving after $((SECONDS - start)) s"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# offer BUILD [VERSION]: the local update folder offers that new build (version 99.0.0, or
# VERSION).
offer() {
  cp "/var/lib/kv-vm/builds/$1" /var/lib/kv-update/korvendal.kv-vm
  chmod 0755 /var/lib/kv-update/korvendal.kv-vm
  mv /var/lib/kv-update/korvendal.kv-vm /var/lib/kv-update/korvendal
  new_sum=$(sha256sum < /var/lib/kv-update/korvendal | cut -d' ' -f1)
  new_version=${2:-99.0.0}
  printf '{"version": "%s", "sha256": "%s"}\n' "$new_version" "$new_sum" > /var/lib/kv-update/manifest.json
}

main_pid() { systemctl show -p ExecMainPID --value korvendal-daemon.service; }

# drop_in NAME [LINE]: the guest's drop-in NAME for the service holds that [Service] line from
# the next start on (without LINE it is gone); systemd reloads its units.
drop_in() {
  local d=/etc/systemd/system/korvendal-daemon.service.d
  mkdir -p "$d"
  if [ $# -lt 2 ]; then rm -f "$d/kv-vm-$1.conf"; else printf '[Service]\n%s\n' "$2" > "$d/kv-vm-$1.conf"; fi
  systemctl daemon-reload
}
# kill_at STEP: the unit's recovery step is killed there from the next start on (none: never).
kill_at() {
  if [ "$1" == none ]; then drop_in kill; else drop_in kill "Environment=KORVENDAL_RECOVER_KILL_AT=$1"; fi
}
# start_limit SECONDS|installed: the service's start limit from the next start on.
start_limit() {
  if [ "$1" == installed ]; then drop_in start; else drop_in start "TimeoutStartSec=$1"; fi
}

# installing direct|unit: starts an update run (the program itself, or the hardened update
# unit); waits until the new build is in place and the run waits for its confirmation.
installing() {
  [ "$(sum)" == "$old_sum" ] || return 1
  before_pid=$(main_pid)
  if [ "$1" == unit ]; then
    systemctl reset-failed korvendal-update.service 2> /dev/null
    systemctl start --no-block korvendal-update.service
  else
    "$program" --update > /tmp/update.log 2>&1 &
    run=$!
  fi
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt "$(scaled 120)" ]; do
    [ "$(sum)" == "$new_sum" ] && return 0
    if [ "$1" == unit ]; then
      [ "$(systemctl is-active korvendal-update.service)" == activating ] || break
    else
      kill -0 "$run" 2> /dev/null || break
    fi
    sleep 0.25
  done
  return 1
}

state() {
  say "note program: $([ "$(sum)" == "$old_sum" ] && echo previous || { [ "$(sum)" == "$new_sum" ] && echo new || echo "other ($(sum))"; }); service: $(active); beside it: $(cd "$bin" && ls -A | grep '^\.korvendal' | tr '\n' ' ')"
}

# by_hand: the previous program put back by a person, so that the next scenario starts clean.
by_hand() {
  say "note the previous program is put back by hand"
  systemctl stop korvendal-daemon.service
  cp "$bin/.korvendal.bak" "$program.kv-vm" && mv "$program.kv-vm" "$program"
  rm -f "$bin/.korvendal.pending"
  systemctl reset-failed korvendal-daemon.service
  systemctl start korvendal-daemon.service
  serving 300 || say "note the previous program does not serve again"
}

# now_current: a kept build is the one the next scenarios start from; otherwise the previous
# program is put back by hand.
now_current() {
  if [ "$(sum)" == "$new_sum" ] && [ "$(active)" == active ]; then
    old_sum=$new_sum
    echo "$old_sum" > /var/lib/kv-vm/current.sha256
    keep /var/lib/kv-vm/current.sha256
  else
    by_hand
  fi
}

# after_run direct|unit SECONDS: waits until the run has ended; its output.
after_run() {
  local start=$SECONDS
  if [ "$1" == unit ]; then
    while [ $((SECONDS - start)) -lt "$(scaled "$2")" ] &&
      [ "$(systemctl is-active korvendal-update.service)" == activating ]; do sleep 0.5; done
    journalctl -b -u korvendal-update.service --no-pager -o cat 2> /dev/null | tail -8
  else
    while [ $((SECONDS - start)) -lt "$(scaled "$2")" ] && kill -0 "$run" 2> /dev/null; do
      sleep 0.5
    done
    cat /tmp/update.log
  fi
}

# outcome SINCE [TOOK]: what became of the offered build, for the figures (TOOK: the seconds it
# took, when not until now).
outcome() {
  local what
  if [ "$(sum)" == "$new_sum" ]; then what="kept"; else what="back on the previous build"; fi
  [ "$(barred "$new_sum")" == yes ] && what="$what, barred in .korvendal.failed ($(sed -n 3p "$bin/.korvendal.failed" 2> /dev/null))"
  [ "$(pending)" == yes ] && what="$what, record still there ($(record_line 4 | tr -d '\n'))"
  [ "$(active)" == active ] || what="$what, service $(active)"
  echo "$what after ${2:-$((SECONDS - $1))} s"
}

# delayed SECONDS: the next starts of the offered build take that much longer (a step of the
# guest's drop-in before the program starts); 0: none.
delayed() {
  echo "$1" > /var/lib/kv-vm/start-delay
  echo "$new_sum" > /var/lib/kv-vm/slow.sha256
}

# good NAME BUILD VERSION DELAY direct|unit: a good build whose start takes DELAY s more. The
# run must confirm it whatever the delay; the build serves its probation, clears its record
# itself, and is never barred.
good() {
  local name=$1 how=$5 t0=$SECONDS said
  offer "$2" "$3"
  delayed "$4"
  if ! installing "$how"; then
    fail "$name: the run installs the new build"
    return
  fi
  said=$(after_run "$how" 600)
  printf '%s\n' "$said" | sed 's/^/note run: /' >&3
  local t_run=$((SECONDS - t0))
  contains "$name: the run confirms the build" "Update bestätigt: Dienst läuft mit $3." "$said"
  wait_for $(($4 + probation + 240)) no_record
  check "$name: the build serves its probation and clears its record" "no" "$(pending)"
  check "$name: the build is kept" "$new_sum" "$(sum)"
  check "$name: the build is not barred" "no" "$(barred "$new_sum")"
  check "$name: its service answers with its version" "{\"Version\":\"$3\"}" "$(ask '"Version"')"
  say "figure $name: the run ended after $t_run s ($(printf '%s\n' "$said" | grep -o 'Update bestätigt\|Rollback auf\|Zurückgerollt' | tail -1)); $(outcome "$t0")"
  delayed 0
  now_current
}

# bad NAME BUILD CAP: an asked-for run installs a build that answers and then falls over; the
# recovery step must put the previous build back after its tries, and bar it.
bad() {
  local name=$1 t0=$SECONDS said
  offer "$2"
  if ! installing direct; then
    fail "$name: the run installs the new build"
    return
  fi
  said=$(after_run direct 600)
  printf '%s\n' "$said" | sed 's/^/note run: /' >&3
  contains "$name: the run reports the answer" "Update bestätigt: Dienst läuft mit 99.0.0." "$said"
  if serving "$3"; then pass "$name: back on the previous build after its tries"; else
    fail "$name: back on the previous build after its tries"
  fi
  check "$name: the build is barred" "yes" "$(barred "$new_sum")"
  check "$name: no record is left" "no" "$(pending)"
  journalctl -b -u korvendal-daemon.service --no-pager -o cat 2> /dev/null |
    grep 'korvendal-update-recover' | tail -4 | sed 's/^/note recovery: /' >&3
  local t_back=$((SECONDS - t0)) restarted
  restarted=$(restarts)
  # The timer's run leaves it, and says why: it answered, then failed its tries.
  said=$("$program" --update --timer 2>&1)
  printf '%s\n' "$said" | sed 's/^/note timer: /' >&3
  contains "$name: the timer's run names why the build was barred" \
    "weil sie sich in 3 Starts nicht bewährt hat" "$said"
  say "figure $name: $(outcome "$t0" "$t_back"), $restarted restarts"
  if [ "$(sum)" != "$old_sum" ] || [ "$(active)" != active ]; then by_hand; fi
}

# ran_new: waits until the service's unit has started the new build: while the run holds its
# lock the recovery step leaves the program alone, so any main process after the old one's is
# the new build's (it may have ended at once).
ran_new() {
  local start=$SECONDS pid
  while [ $((SECONDS - start)) -lt "$(scaled 300)" ]; do
    pid=$(main_pid)
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$before_pid" ] && return 0
    sleep 0.25
  done
  return 1
}

# killed NAME BUILD direct|unit CAP: installs BUILD, kills the run (kill -9) while it waits for
# the confirmation; the previous program must serve again within CAP seconds.
killed() {
  local name=$1 t0=$SECONDS
  offer "$2"
  if ! installing "$3"; then
    fail "$name: the run installs the new build"
    tail -5 /tmp/update.log 2> /dev/null | sed 's/^/note update run: /' >&3
    journalctl -b -u korvendal-update.service --no-pager 2> /dev/null | tail -5 | sed 's/^/note update unit: /' >&3
    return
  fi
  say "note $name: the run installed the new build and waits for its confirmation"
  if ran_new; then
    say "note $name: the service's unit started the new build: $(systemctl show -p ActiveState -p SubState -p NRestarts korvendal-daemon.service | tr '\n' ' ')"
  else
    say "note $name: the service's unit did not start the new build"
  fi
  if [ "$3" == unit ]; then
    systemctl kill --signal=KILL korvendal-update.service
  else
    kill -9 "$run"
  fi
  say "note $name: update run killed (kill -9)"
  if serving "$4"; then pass "$name: the previous program is back and its service answers"; else
    fail "$name: the previous program is back and its service answers"
  fi
  say "figure $name: $(outcome "$t0")"
  state
  check "$name: no record of an unconfirmed install is left" "no" \
    "$([ -e "$bin/.korvendal.pending" ] && echo yes || echo no)"
  journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null |
    grep -i 'wiederhergestellt\|bestätigt\|timeout\|watchdog\|protocol' | tail -3 | sed 's/^/note journal: /' >&3
  if [ "$(sum)" != "$old_sum" ] || [ "$(active)" != active ]; then by_hand; fi
}

# in_system MOUNTPOINT: the mount as PID 1 and findmnt (outside the service) see it.
in_system() {
  if grep -q " $1 vfat " /proc/1/mounts && findmnt -n -o SOURCE --target "$1" 2> /dev/null | grep -q '^/dev/sd'; then
    echo yes
  else
    echo no
  fi
}

# service_sees MOUNTPOINT: whether the service's own namespace holds a mount there (the
# service's mount table, read from outside).
service_sees() {
  local pid
  pid=$(systemctl show -p MainPID --value korvendal-daemon.service)
  if grep -q " $1 " "/proc/$pid/mountinfo" 2> /dev/null; then
    grep -E " $1 | /run " "/proc/$pid/mountinfo" | sed 's/^/note service mountinfo: /' >&3
    grep -E " $1 | /run " /proc/1/mountinfo | sed 's/^/note system mountinfo: /' >&3
    echo yes
  else
    echo no
  fi
}

# service_mount LABEL [SECONDS]: where the service says it mounted the stick with that label.
service_mount() {
  local reply dev m start=$SECONDS
  while [ $((SECONDS - start)) -lt "${2:-180}" ]; do
    reply=$(ask '"ListUsb"')
    while read -r dev m; do
      if [ -n "$m" ] && [ "$(blkid -o value -s LABEL "$dev" 2> /dev/null)" == "$1" ]; then
        echo "$m"
        return 0
      fi
    done < <(python3 -c '
import json, sys
try:
    items = json.loads(sys.stdin.read())["Usb"]
except Exception:
    items = []
for i in items:
    print(i.get("device", ""), i.get("mountpoint", ""))
' <<< "$reply")
    sleep 0.5
  done
  say "note ListUsb: $reply"
  return 1
}

# --- A good build stopped four times in its probation, boot after boot: a clean shutdown, a
# power cut while it serves, a restart of its unit, a power cut. None of them is a failure: the
# build keeps its one try, goes on with the time it served (written at each clean stop, and
# every tenth of the period), and is kept at last.
served_now() { sed -n 's/^served \([0-9]*\)$/\1/p' "$bin/.korvendal.pending" 2> /dev/null; }
serving_noted() { sed -n 6p "$bin/.korvendal.pending" 2> /dev/null | grep -q ' serving$'; }
# served_more THAN: the record holds more time served than THAN, or is gone (the waits end).
served_more() { no_record || [ "$(served_now)" -gt "$1" ] 2> /dev/null; }
# The build runs, or the previous program is back (a release that counts stops as tries).
runs_or_put_back() { the_build_runs || { [ "$(sum)" == "$old_sum" ] && [ "$(active)" == active ]; }; }
# What the recovery step said before the last start of this boot.
recovered() {
  journalctl -b -u korvendal-daemon.service --no-pager -o cat 2> /dev/null |
    grep 'korvendal-update-recover: Version' | tail -1
}
# serve_on NAME: the build writes some more time served (a tenth of the period), and has noted
# its start as serving.
serve_on() {
  local before
  before=$(served_now)
  wait_for 120 served_more "${before:-0}" || fail "$1: the build writes the time it serves"
  check "$1: the build noted its start as serving" "yes" "$(serving_noted && echo yes || echo no)"
  check "$1: still in its probation" "yes" "$(pending)"
  say "note record: $(tr '\n' ' ' < "$bin/.korvendal.pending" 2> /dev/null)"
}
# resumed NAME WORDS: the build runs again after the boot or restart, the recovery step went on
# with its probation after WORDS, and counted no try.
resumed() {
  wait_for 600 runs_or_put_back
  check "$1: the build runs again" "yes" "$(the_build_runs && echo yes || echo no)"
  if the_build_runs; then wait_for 60 answers 0.0.46 || fail "$1: the build answers again"; fi
  say "note recovery: $(recovered)"
  contains "$1: no failure, the probation goes on" "setzt ihre Bewährung $2 fort (1. Versuch" \
    "$(recovered)"
  check "$1: the try is the first still" "tries 1" "$(record_line 4)"
}
if [[ $phase == stop* ]]; then
  [ -e /var/lib/kv-vm/stops.sha256 ] && new_sum=$(cat /var/lib/kv-vm/stops.sha256)
  # Four stops and the waits around them, each some seconds of serving under emulation, fit in
  # a probation of 5 minutes; its time is written every 30 s.
  probation=300
  case $phase in
    stop1)
      serving 600 || fail "stops: the previous program's service runs after the boot"
      # After the test's own drop-in (kv-vm.conf), so that this period holds.
      printf '[Service]\nEnvironment=KORVENDAL_PROBATION_SECONDS=%s\n' "$probation" \
        > /etc/systemd/system/korvendal-daemon.service.d/zz-stops.conf
      systemctl daemon-reload
      offer good46 0.0.46
      echo "$new_sum" > /var/lib/kv-vm/stops.sha256
      date +%s > /var/lib/kv-vm/stops.t0
      keep /var/lib/kv-vm/stops.sha256 /var/lib/kv-vm/stops.t0
      if installing direct; then
        said=$(after_run direct 600)
        printf '%s\n' "$said" | sed 's/^/note run: /' >&3
        contains "stops: the run confirms the build" "Update bestätigt: Dienst läuft mit 0.0.46." "$said"
        serve_on "stops: before the clean shutdown"
        served_now > /var/lib/kv-vm/stops.served
        keep /var/lib/kv-vm/stops.served
        clean_shutdown
      fi
      fail "stops: the run installs the build"
      end_guest
      ;;
    stop2)
      resumed "stops: after a clean shutdown" "nach einem Halt"
      # The shutdown's stop wrote what was served up to it.
      check "stops: the time served is written at the shutdown" "yes" \
        "$([ "$(served_now)" -ge "$(cat /var/lib/kv-vm/stops.served)" ] && echo yes || echo no)"
      serve_on "stops: before the power cut"
      say power-cut
      sleep 600
      end_guest
      ;;
    stop3)
      resumed "stops: after a power cut" "nach einem Ende ohne Nachricht (Stromausfall?), während sie diente"
      serve_on "stops: before the restart"
      systemctl restart korvendal-daemon.service
      resumed "stops: after a restart of its unit" "nach einem Halt"
      serve_on "stops: before the second power cut"
      say power-cut
      sleep 600
      end_guest
      ;;
    stop4)
      resumed "stops: after the second power cut" "nach einem Ende ohne Nachricht (Stromausfall?), während sie diente"
      wait_for $((probation + 300)) no_record
      check "stops: the build is kept" "$new_sum" "$(sum)"
      check "stops: it clears its record" "no" "$(pending)"
      check "stops: it is not barred" "no" "$(barred "$new_sum")"
      check "stops: its service answers with its version" '{"Version":"0.0.46"}' "$(ask '"Version"')"
      t0=$((SECONDS - ($(date +%s) - $(cat /var/lib/kv-vm/stops.t0))))
      say "figure good build stopped 4 times in its probation (clean shutdown, power cut, restart, power cut): $(outcome "$t0")"
      end_guest
      ;;
  esac
fi

if [ "$phase" == third ]; then
  # After the power cut during the probation: the build goes on serving it from what it had
  # written, clears its record and stays.
  new_sum=$(cat /var/lib/kv-vm/probation.sha256)
  t0=$SECONDS
  wait_for 600 the_build_runs
  wait_for $((probation + 300)) no_record
  check "power cut in the probation: the build is kept" "$new_sum" "$(sum)"
  check "power cut in the probation: it clears its record" "no" "$(pending)"
  check "power cut in the probation: it is not barred" "no" "$(barred "$new_sum")"
  resumed=$(journalctl -b -u korvendal-daemon.service --no-pager -o cat 2> /dev/null |
    grep -o 'bewährt sich: [0-9]*\. [A-Za-z]*, bisher [0-9]* von' | tail -1)
  say "note journal: $resumed"
  check "power cut in the probation: the start after it is no new try" "1" \
    "$(sed 's/.*: \([0-9]*\)\. [A-Za-z]*,.*/\1/' <<< "$resumed")"
  served=$(sed 's/.*bisher \([0-9]*\) von/\1/' <<< "$resumed")
  check "power cut in the probation: the time served before it counts" "yes" \
    "$([ "${served:-0}" -gt 0 ] && echo yes || echo no)"
  say "figure power cut in the probation: $(outcome "$t0") (served before the cut: ${served:-none} s)"
  # The build the boots after this one start from.
  now_current
  end_guest
fi

if [ "$phase" == second ]; then
  # After the power cut: nobody does anything; the previous program must come back.
  t0=$SECONDS
  if serving 900; then pass "power cut: the previous program is back and its service answers"; else
    fail "power cut: the previous program is back and its service answers"
  fi
  new_sum=$(cat /var/lib/kv-vm/cut.sha256)
  say "figure power cut while the run waits: $(outcome "$t0")"
  state
  check "power cut: no record of an unconfirmed install is left" "no" \
    "$([ -e "$bin/.korvendal.pending" ] && echo yes || echo no)"
  journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null | tail -4 | sed 's/^/note journal: /' >&3
  if [ "$(sum)" != "$old_sum" ] || [ "$(active)" != active ]; then by_hand; fi

  # --- A good build, and the power cut while it serves its probation.
  offer good45 0.0.45
  echo "$new_sum" > /var/lib/kv-vm/probation.sha256
  keep /var/lib/kv-vm/probation.sha256
  if installing direct; then
    said=$(after_run direct 600)
    printf '%s\n' "$said" | sed 's/^/note run: /' >&3
    contains "power cut in the probation: the run confirms the build" \
      "Update bestätigt: Dienst läuft mit 0.0.45." "$said"
    # Once the build has written some of its time: then the power goes.
    wait_for $((probation + 120)) sh -c "sed -n 5p '$bin/.korvendal.pending' 2> /dev/null | grep -q '^served [1-9]'"
    say "note record before the cut: $(tr '\n' ' ' < "$bin/.korvendal.pending" 2> /dev/null)"
    say power-cut
    sleep 600
  fi
  fail "power cut in the probation: the run installs the build"
  end_guest
fi

serving 600 || fail "the previous program's service runs after the boot"
state
say "note unit: $(systemctl show -p Type -p WatchdogUSec -p TimeoutStartUSec -p NRestarts korvendal-daemon.service | tr '\n' ' ')"

if runs machine; then
  # --- The socket's group on a machine that has booted before: made by `cmake --install`.
  check "boot: systemd-sysusers.service was skipped (the machine has booted before)" "no" \
    "$(systemctl show -p ConditionResult --value systemd-sysusers.service)"
  say "note before the install: group: $(getent group korvendal || echo none); socket: $(stat -c '%U:%G %a' "$sock")"
  build=$(cat /var/lib/kv-vm/build-dir)
  # The sources and the build tree where the build names them (a clone below /tmp is hidden by
  # the guest's own /tmp); writable above the read-only share, for the install's manifest.
  n=0
  for pair in "/kv/src=$(cat /var/lib/kv-vm/source-dir)" "/kv/build=$build"; do
    to=${pair#*=}
    n=$((n + 1))
    if [ ! -e "$to/CMakeCache.txt" ] && [ ! -e "$to/CMakeLists.txt" ]; then
      mkdir -p "$to" "/run/kv-tree$n/upper" "/run/kv-tree$n/work" &&
        mount -t overlay -o "lowerdir=${pair%%=*},upperdir=/run/kv-tree$n/upper,workdir=/run/kv-tree$n/work" \
          "kv-tree$n" "$to" || say "note ${pair%%=*} not at $to"
    fi
  done
  if [ -e /var/lib/kv-vm/units-from ]; then
    say "note units of $(cat /var/lib/kv-vm/units-from): no install in the guest"
    : > /tmp/install.log
  elif cmake --install "$build" --prefix /usr/local --strip > /tmp/install.log 2>&1; then
    pass "cmake --install on the running machine"
  else
    fail "cmake --install on the running machine"
    tail -5 /tmp/install.log | sed 's/^/note install: /' >&3
  fi
  grep -i 'group\|sysusers' /tmp/install.log | sed 's/^/note install: /' >&3
  check "the group korvendal exists after the install" "korvendal" "$(getent group korvendal | cut -d: -f1)"
  [ "$(sum)" == "$old_sum" ] || { say "note the install wrote another program: $(sum)"; old_sum=$(sum); }
  useradd -M -s /usr/sbin/nologin -G korvendal kiosk 2> /dev/null || usermod -aG korvendal kiosk
  systemctl restart korvendal-daemon.service
  serving 600 || fail "the service serves again after its restart"
  check "the socket is the group's" "root:korvendal 660" "$(stat -c '%U:%G %a' "$sock")"
  check "the kiosk user reaches the service" '"Pong"' \
    "$(printf '"Ping"\n' | runuser -u kiosk -- socat -t 10 - "UNIX-CONNECT:$sock" 2>&1)"

  # --- The stick: mounted by the hardened service, seen by the system.
  if ! mp=$(service_mount NAMEN); then
    fail "the service mounts the stick NAMEN"
    say "note block devices: $(cd /sys/block && for d in *; do printf '%s:%s ' "$d" "$(cat "$d/removable")"; done)"
    say "note blkid: $(blkid 2>&1 | tr '\n' ' ')"
    journalctl -b --no-pager 2> /dev/null | grep -i 'usb\|mount\|einbind\|sd[a-z]' | tail -12 | sed 's/^/note journal: /' >&3
  fi
  say "note NAMEN at ${mp:-nowhere}; PID 1 sees: $(grep -c '^/dev/sd' /proc/1/mounts) stick mount(s)"
  check "the stick's mount is seen outside the service (PID 1, findmnt)" "yes" "$(in_system "${mp:-/nowhere}")"
  check "df outside the service shows the stick" "yes" \
    "$(df -P "${mp:-/nowhere}" 2> /dev/null | grep -q '^/dev/sd' && echo yes || echo no)"

  # A copy of an event from the test's Nextcloud folder onto it.
  rclone serve webdav /var/lib/kv-vm/dav --addr 127.0.0.1:18091 --baseurl /remote.php/dav/files/kiosk \
    --user kiosk --pass app-pw --config /dev/null --log-level ERROR --read-only > /tmp/rclone.log 2>&1 &
  for _ in $(seq 1 300); do curl -s -o /dev/null http://127.0.0.1:18091/ && break; sleep 0.2; done
  album="2024-03-10 Gottesdienst"
  if [ -n "$mp" ]; then
    req="{\"CopyEvent\":{\"event_path\":$(json_str "/Gottesdienste/$album"),\"target_root\":$(json_str "$mp"),\"album\":$(json_str "$album"),\"autoradio\":false}}"
    check "copy: the service takes the copy" '"Ok"' "$(ask "$req")"
    status=$(wait_copy 600)
    say "note copy: $status"
    check "copy: ends with Fertig" "Fertig: $album" "$(json_get current <<< "$status")"
    whole=0
    for f in /var/lib/kv-vm/dav/Gottesdienste/"$album"/*.mp3; do
      cmp -s "$f" "$mp/$album/$(basename "$f")" && whole=$((whole + 1))
    done
    check "copy: the 6 files are whole on the stick, read outside the service" 6 "$whole"
  fi

  # A settings save (config.json), and the timer's drop-in below /etc.
  cfg=$(ask '"GetConfig"')
  set_cfg=$(python3 -c '
import json, sys
c = json.loads(sys.stdin.read())["Config"]
c["update"]["window_hour"] = 4
print(json.dumps({"SetConfig": c}, ensure_ascii=False))' <<< "$cfg" 2> /dev/null)
  check "SetConfig is stored" '"Ok"' "$(ask "$set_cfg")"
  check "config.json holds the new hour" "4" \
    "$(python3 -c 'import json; print(json.load(open("/etc/korvendal/config.json"))["update"]["window_hour"])' 2> /dev/null)"
  check "config.json stays root's alone" "600" "$(stat -c %a /etc/korvendal/config.json)"
  # The service's start writes the timer's drop-in for the stored hour (and reloads systemd).
  systemctl restart korvendal-daemon.service
  serving 600 || fail "the service serves again after its restart"
  for _ in $(seq 1 120); do
    systemctl show -p TimersCalendar --value korvendal-update.timer | grep -q '04:00' && break
    sleep 0.5
  done
  contains "the timer follows the new hour" "04:00:00" \
    "$(systemctl show -p TimersCalendar --value korvendal-update.timer)"
  check "the timer runs a missed window at the next boot" "yes" \
    "$(systemctl show -p Persistent --value korvendal-update.timer)"
  # The units' hardening as systemd rates it, for the README.
  for u in korvendal-daemon.service korvendal-update.service korvendal-auto-update.service; do
    say "figure systemd-analyze security $u: $(systemd-analyze security "$u" 2> /dev/null | tail -1 | sed 's/.*: //')"
  done
fi

if runs starts; then
  # --- Good builds that take long to start: each is confirmed by the run, serves its probation
  # and is kept. The guest's drop-in sets the probation's period and delays the start.
  good "start in 15 s" good41 0.0.41 15 direct
  good "start in 60 s (update unit)" good42 0.0.42 60 unit
fi

if runs slow150; then
  good "start in 150 s" good43 0.0.43 150 direct

  # --- A good build whose run is killed once the build answered, and the service started again
  # before the build has served its probation (as a reboot would): nothing changes.
  t0=$SECONDS
  offer good44 0.0.44
  if installing direct; then
    wait_for 600 answers 0.0.44
    kill -9 "$run"
    say "note run killed (kill -9) after the build answered; the service starts again"
    systemctl restart korvendal-daemon.service
    wait_for $((probation + 300)) no_record
    check "run killed after the answer: the build is kept" "$new_sum" "$(sum)"
    check "run killed after the answer: it clears its record" "no" "$(pending)"
    check "run killed after the answer: it is not barred" "no" "$(barred "$new_sum")"
    say "figure run killed after the answer: $(outcome "$t0")"
    now_current
  else
    fail "run killed after the answer: the run installs the build"
  fi
fi

if runs fallover; then
  # --- Builds that answer and then fall over: back on the previous build after their tries.
  # Each try: 20 s of serving, then the watchdog's 60 s, then the unit's 5 s.
  bad "serves 20 s, then stops" serve20 900
  bad "crashes 30 s after its answer" crash30 600
  # One that exits with status 0, as if asked to: started again at once, counted, put back.
  bad "serves 20 s, then exits with status 0" exit0after20 300
fi

if runs neverserve; then
  # --- New builds that never serve, each run killed while it waits for the confirmation.
  killed "exit 1 + kill -9" exit1 direct 600
  killed "exit 0 + kill -9 (update unit)" exit0 unit 600
fi

if runs neverserve; then
  # --- The recovery step killed at each of its steps, at every start while it is told to: the
  # program is a whole build throughout, the build is barred before the program changes, and the
  # service serves in the end.
  # more_starts N: waits for N more starts of the unit (none come once the previous program
  # serves again).
  more_starts() {
    local from
    from=$(restarts)
    wait_for 120 started_since "$from" "$1"
  }
  started_since() {
    [ "$(restarts)" -ge $(($1 + $2)) ] || { [ "$(sum)" == "$old_sum" ] && [ "$(active)" == active ]; }
  }
  whole() { [ "$(sum)" == "$old_sum" ] || [ "$(sum)" == "$new_sum" ]; }
  t0=$SECONDS
  # The run is killed once the build is in place, before it could judge a start itself (it
  # rolls back a build whose start it sees fail); the next start is the recovery step's.
  kill_at count
  offer exit1
  if installing direct; then
    kill -9 "$run"
    systemctl restart --no-block korvendal-daemon.service
    for step in count count-written; do
      kill_at "$step"
      more_starts 2 || fail "recovery killed at $step: the unit starts again"
      check "recovery killed at $step: the program is a whole build" "yes" "$(whole && echo yes || echo no)"
      check "recovery killed at $step: the cut start is not counted" "tries 1" "$(record_line 4)"
    done
    # Killed where it puts the backup back: the starts are counted as before, and the fourth
    # start and each after it is cut there.
    kill_at failed
    wait_for 120 sh -c "[ \"\$(sed -n 4p '$bin/.korvendal.pending')\" = 'tries 3' ]" ||
      fail "recovery: the starts are counted again"
    for step in failed failed-written staging rename; do
      kill_at "$step"
      more_starts 2 || fail "recovery killed at $step: the unit starts again"
      check "recovery killed at $step: the program is a whole build" "yes" "$(whole && echo yes || echo no)"
      case $step in
        staging | rename) check "recovery killed at $step: the build is barred" "yes" "$(barred "$new_sum")" ;;
      esac
    done
    kill_at drop
    more_starts 1
    if serving 120; then pass "recovery killed at drop: the previous program serves"; else
      fail "recovery killed at drop: the previous program serves"
    fi
    kill_at none
    systemctl restart korvendal-daemon.service
    serving 300 || fail "recovery: the previous program serves after the last start"
    check "recovery killed at each step: the build is barred" "yes" "$(barred "$new_sum")"
    check "recovery killed at each step: no record is left" "no" "$(pending)"
    check "recovery killed at each step: nothing half-done is left" "" \
      "$(cd "$bin" && ls -A | grep '\.neu$\|^\.korvendal\.rollback$')"
    say "figure recovery killed at each step: $(outcome "$t0")"
  else
    fail "recovery: the run installs the build"
  fi
  kill_at none
  if [ "$(sum)" != "$old_sum" ] || [ "$(active)" != active ]; then by_hand; fi
fi

if runs machine; then
  # --- A service that stops serving (its process stopped): the watchdog ends it, the unit
  # starts it again.
  pid=$(systemctl show -p MainPID --value korvendal-daemon.service)
  restarts=$(systemctl show -p NRestarts --value korvendal-daemon.service)
  kill -STOP "$pid"
  say "note the service's process $pid is stopped"
  start=$SECONDS
  while [ $((SECONDS - start)) -lt 600 ]; do
    [ "$(systemctl show -p NRestarts --value korvendal-daemon.service)" -gt "$restarts" ] && break
    sleep 1
  done
  if serving 600 && [ "$(systemctl show -p MainPID --value korvendal-daemon.service)" != "$pid" ]; then
    pass "a service that stops serving is ended by its watchdog and started again"
  else
    fail "a service that stops serving is ended by its watchdog and started again"
    kill -CONT "$pid" 2> /dev/null
  fi
  journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null | grep -i 'watchdog' | tail -2 | sed 's/^/note journal: /' >&3

  # Eject, mount again, format: each seen by the system.
  if [ -n "$mp" ]; then
    check "eject" '"Ok"' "$(ask "{\"Eject\":{\"mountpoint\":$(json_str "$mp")}}" 60)"
    check "the ejected stick is gone for the system too" "no" "$(in_system "$mp")"
    check "the ejected stick is gone for the service too" "no" "$(service_sees "$mp")"
    check "MountUsb" '"Ok"' "$(ask '"MountUsb"' 60)"
    if mp=$(service_mount NAMEN 60); then
      check "mounted again: seen outside the service" "yes" "$(in_system "$mp")"
      reply=$(ask "{\"FormatUsb\":{\"device\":\"$(findmnt -n -o SOURCE --target "$mp")\",\"label\":\"NEU\"}}" 300)
      say "note format: $reply"
      contains "format: done" "als FAT32 formatiert" "$reply"
      case "$reply" in
        *"als FAT32 formatiert"*)
          new_mp=$(service_mount NEU) || fail "the formatted stick is mounted"
          check "formatted and mounted: seen outside the service" "yes" "$(in_system "${new_mp:-/nowhere}")"
          check "formatted: the album is gone" "no" "$([ -e "${new_mp:-/nowhere}/$album" ] && echo yes || echo no)"
          ;;
      esac
    else
      fail "the stick is mounted again"
    fi
  fi

  # A build that hangs: each of its three starts ends with the start time-out. The installed
  # 180 s (the start in 150 s stays within it) would hold this case nine minutes and more; a
  # shorter limit of the guest's own shows the same: the build goes back after its tries.
  # The limit: three times what the start that puts the previous program back takes in this
  # guest now (the recovery's checksums and copy, then a start of the service), 45 s at least.
  t_start=${EPOCHREALTIME/./}
  for _ in 1 2 3; do sha256sum "$program" > /dev/null; done
  cp "$program" /var/lib/kv-vm/probe && sync /var/lib/kv-vm/probe && rm -f /var/lib/kv-vm/probe
  systemctl restart korvendal-daemon.service
  took=$(((${EPOCHREALTIME/./} - t_start) / 1000000 + 1))
  limit=$((3 * took))
  [ "$limit" -ge 45 ] || limit=45
  say "note such a start takes $took s here: the start limit is $limit s"
  start_limit "$limit"
  killed "hang + kill -9" hang direct 1200
  start_limit installed
fi
if [ "$failures" -ne 0 ]; then
  journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null | tail -15 | sed 's/^/note service: /' >&3
fi
runs powercut || end_guest

# --- A build that exits at once, its run cut by a power cut while it waits.
offer exit1
echo "$new_sum" > /var/lib/kv-vm/cut.sha256
keep /var/lib/kv-vm/cut.sha256
if installing direct; then
  say "note the run installed the new build again; the power goes"
  say power-cut
  sleep 600
fi
fail "the run installs the new build a second time"
end_guest
