#!/usr/bin/env bash
# Root's password change while members of the socket's group flood the service with theirs:
# the real `korvendal --daemon` in private mount and network namespaces, members as real
# uids (setpriv, nobody with the group), bounded in count and time.
#   password-flood.sh PROGRAM WORK_DIR
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$(dirname "$(readlink -f "$0")")/../site/service-lib.sh"
service_work "$1" "$2"
mkdir -p "$work"/member
cat > "$work/etc/config.json" <<'JSON'
{"config_version": 1, "https_port": 18446, "auto_mount": false, "cache": {"fill_interval_hours": 0}}
JSON

enter_namespaces <<'INNER'
set -euo pipefail
# shellcheck source=../site/service-lib.sh
source "$1"
inside_namespaces "$@"
gid=$(socket_group)
chown 65534 "$work/member"
ask_seconds=30
trap stop_started EXIT
start_service
check "service answers" '"Pong"' "$(ask '"Ping"')"

# 32 members, each sending window password changes one after the other (at most 200 each)
# until the test is done; every reply is noted in the member's own file.
flood='{"SetPassword":{"gui":true,"password":"flut"}}'
members=()
for m in $(seq 1 32); do
  setpriv --reuid=65534 --regid=65534 --groups="$gid" /bin/sh -c '
    for _ in $(seq 1 200); do
      [ -e "$1/stop" ] && break
      printf "%s\n" "$2" | socat -t 30 - "UNIX-CONNECT:$3" >> "$1/member/$4" 2>&1 || true
    done' flood "$work" "$flood" "$sock" "$m" &
  members+=($!)
done
# The flood is on once members are told to try again later.
busy='{"Error":"Es wird gerade ein Passwort gesetzt – bitte gleich noch einmal versuchen."}'
told_to_wait() { grep -qsF "$busy" "$work"/member/*; }
wait_for told_to_wait || true
contains "members beyond the waiting ones are told to try again" "$busy" \
  "$(cat "$work"/member/*)"

# Root's own changes wait for their turn instead of being refused.
ok=0
for i in $(seq 1 10); do
  [ "$(ask "{\"SetPassword\":{\"gui\":false,\"password\":\"root-$i\"}}")" == '"Ok"' ] && ok=$((ok + 1))
done
check "root's password changes during the flood" "10" "$ok"
touch "$work/stop"
wait "${members[@]}" 2>/dev/null || true
check "members got nothing but Ok or the request to try again" "" \
  "$(cat "$work"/member/* | grep -vxF '"Ok"' | grep -vxF "$busy" | sort -u)"
contains "the last of root's passwords is stored" '"https_hash":"$argon2id$' \
  "$(cat "$work/etc/config.json" | tr -d ' \n')"
check "service still answers" '"Pong"' "$(ask '"Ping"')"
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
