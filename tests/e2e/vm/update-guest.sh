#!/bin/bash
# Run in the guest of update-systemd.sh by a unit of systemd, the guest's init: an update to a
# build that exits at once, cut short while the run waits for the build's confirmation.
#   update-guest.sh first    kill -9 of the run, then (the same again) a power cut
#   update-guest.sh second   after the power cut: what runs
set -uo pipefail
phase=$1
# shellcheck source=guest-lib.sh
source "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
bin=/usr/local/bin
program=$bin/korvendal
old_sum=$(cat /var/lib/kv-vm/old.sha256)
new_sum=$(cat /var/lib/kv-vm/new.sha256)
sum() { sha256sum "$program" 2> /dev/null | cut -d' ' -f1; }
active() { systemctl is-active korvendal-daemon.service 2> /dev/null; }
end_guest() {
  say "verdict $failures"
  sync
  systemctl --force --force poweroff
  sleep 600
}

# serving SECONDS: waits until the previous program is back and its service answers; notes
# how long that took.
serving() {
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt "$1" ]; do
    if [ "$(sum)" == "$old_sum" ] && [ "$(active)" == active ] &&
      [ "$(ask '"Ping"' 2)" == '"Pong"' ]; then
      say "note serving after $((SECONDS - start)) s"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# installing: starts an update run; waits until the new build is in place and the run waits
# for its confirmation; sets run.
installing() {
  [ "$(sum)" == "$old_sum" ] || return 1
  "$program" --update > /tmp/update.log 2>&1 &
  run=$!
  local _
  for _ in $(seq 1 240); do
    [ "$(sum)" == "$new_sum" ] && return 0
    kill -0 "$run" 2> /dev/null || break
    sleep 0.25
  done
  return 1
}

state() {
  say "note program: $([ "$(sum)" == "$old_sum" ] && echo previous || { [ "$(sum)" == "$new_sum" ] && echo new || echo "other ($(sum))"; }); service: $(active); beside it: $(cd "$bin" && ls -A | grep '^\.korvendal' | tr '\n' ' ')"
}

if [ "$phase" == first ]; then
  serving 180 || say "FAIL the previous program's service runs after the boot"
  state
  if installing; then
    say "note the run installed the new build and waits for its confirmation"
    kill -9 "$run"
    say "note update run killed (kill -9)"
    if serving 90; then say "ok   kill -9: the previous program is back and its service answers"; else
      say "FAIL kill -9: the previous program is back and its service answers"; failures=$((failures + 1)); fi
    state
    check "kill -9: no record of an unconfirmed install is left" "no" \
      "$([ -e "$bin/.korvendal.pending" ] && echo yes || echo no)"
    tail -5 /tmp/update.log | sed 's/^/note update run: /' >&3
    journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null | grep -i 'recover\|wiederhergestellt\|bestätigt' |
      tail -3 | sed 's/^/note journal: /' >&3
  else
    say "FAIL the run installs the new build"
    tail -5 /tmp/update.log | sed 's/^/note update run: /' >&3
    failures=$((failures + 1))
  fi
  # The same again, now cut by a power cut while the run waits; where the previous program
  # did not come back, it is put back by hand first.
  if ! serving 30; then
    say "note the previous program is put back by hand for the power cut"
    systemctl stop korvendal-daemon.service
    cp "$bin/.korvendal.bak" "$program.kv-vm" && mv "$program.kv-vm" "$program"
    rm -f "$bin/.korvendal.pending"
    systemctl reset-failed korvendal-daemon.service
    systemctl start korvendal-daemon.service
    serving 60 || say "note the previous program does not serve again"
  fi
  if installing; then
    say "note the run installed the new build again; the power goes"
    say power-cut
    sleep 600
  fi
  say "FAIL the run installs the new build a second time"
  failures=$((failures + 1))
  end_guest
fi

# After the power cut: nobody does anything; the previous program must come back.
if serving 180; then say "ok   power cut: the previous program is back and its service answers"; else
  say "FAIL power cut: the previous program is back and its service answers"; failures=$((failures + 1)); fi
state
check "power cut: no record of an unconfirmed install is left" "no" \
  "$([ -e "$bin/.korvendal.pending" ] && echo yes || echo no)"
journalctl -b -u korvendal-daemon.service --no-pager 2> /dev/null | tail -4 | sed 's/^/note journal: /' >&3
end_guest
