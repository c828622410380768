#!/usr/bin/env bash
# curl against the real `korvendal --daemon` over TLS: first run, /setup, the guard,
# /status, /update and /fill-cache, the foreign-origin refusal, the firewall port, port 0, and
# root's repair of a config.json that cannot be read.
# The service runs in private mount and network namespaces: /etc/korvendal,
# /var/cache/korvendal and /run are folders of the test, and the site's port exists only
# inside. systemctl and firewall-cmd are fakes on PATH.
#   curl-real-service.sh PROGRAM WORK_DIR
set -euo pipefail
program=$1
work=$2
if ! unshare -m -n --propagation private true 2>/dev/null; then
  echo "SKIP: no private namespaces here"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"/{etc,cache,media,bin,ovl/upper,ovl/work}
cat > "$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >> '$work/systemctl.log'
EOF
cat > "$work/bin/firewall-cmd" <<EOF
#!/bin/sh
echo "\$*" >> '$work/firewall.log'
case "\$1" in --query-port=*) exit 1;; esac
exit 0
EOF
chmod +x "$work/bin/systemctl" "$work/bin/firewall-cmd"
printf '{"https_port": 18443}\n' > "$work/etc/config.json"

exec unshare -m -n --propagation private -- /bin/bash -s "$program" "$work" \
  "$(dirname "$0")/service-lib.sh" <<'INNER'
set -euo pipefail
program=$1
work=$2
# shellcheck source=service-lib.sh
source "$3"
private_service_roots "$work"

KORVENDAL_SOCKET="$work/k.sock" PATH="$work/bin:$PATH" "$program" --daemon 2> "$work/daemon.err" &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT

base=https://localhost:18443
c=(curl -sS --max-time 30 --cacert "$work/etc/cert.pem" --resolve localhost:18443:127.0.0.1)
serving() { [ -f "$work/etc/cert.pem" ] && "${c[@]}" -o /dev/null "$base/healthz" 2>/dev/null; }
wait_for serving || true

check "healthz" "ok" "$("${c[@]}" "$base/healthz")"
contains "first-run page" "<h1>Erster Aufruf – HTTPS-Passwort festlegen</h1>" "$("${c[@]}" "$base/")"
check "status without a password" "401" "$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/status")"
check "guard without a password" "303 /" \
  "$("${c[@]}" -o /dev/null -w '%{http_code} %header{location}' "$base/settings")"

check "setup" "303 /" \
  "$("${c[@]}" -o /dev/null -w '%{http_code} %header{location}' --data 'password=geh%3Aeim' "$base/setup")"
contains "second setup" "<p>Passwort ist bereits gesetzt.</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum Status</a></p></body></html> 403" \
  "$("${c[@]}" -w ' %{http_code}' --data 'password=anders' "$base/setup")"
contains "hash stored" '"https_hash": "$argon2id$v=19$m=19456,t=2,p=1$' "$(cat "$work/etc/config.json")"
contains "status page asks" "<p>Anmeldung erforderlich</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum Status</a></p></body></html> 401 Basic realm=\"Korvendal\"" \
  "$("${c[@]}" -w ' %{http_code} %header{www-authenticate}' "$base/")"

status=$("${c[@]}" -u "admin:geh:eim" "$base/status")
contains "status json" '{"version":"0.0.40","copy":{"active":false,"done":0,"total":0,"current":"","last_error":null,"outcome":null},"logs":[' "$status"
contains "site announced in the log" '"message":"WebUI/HTTPS aktiv auf Port 18443"' "$status"
contains "firewall opened" '"level":"Info","message":"firewalld: Port 18443/tcp freigegeben"' "$status"
check "firewall-cmd runs" $'--state\n--query-port=18443/tcp\n--add-port=18443/tcp\n--permanent --add-port=18443/tcp' \
  "$(cat "$work/firewall.log")"
contains "site announced on stderr" "korvendal: WebUI/Status auf https://0.0.0.0:18443/ (selbstsigniert)" \
  "$(cat "$work/daemon.err")"
contains "status page" "<h1>Korvendal – Status</h1><p>Version 0.0.40</p><p>Kein Kopiervorgang aktiv.</p>" \
  "$("${c[@]}" -u ":geh:eim" "$base/")"

contains "foreign origin" "<p>Anfrage von fremder Seite abgelehnt.</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum Status</a></p></body></html> 403" \
  "$("${c[@]}" -w ' %{http_code}' -u "a:geh:eim" -X POST -H 'Origin: http://127.0.0.1:9' "$base/update")"
# (the start-up itself ran systemctl daemon-reload for the timer drop-in)
check "nothing started from a foreign page" "0" "$(grep -c korvendal-update "$work/systemctl.log" || true)"
contains "update" "<p>Aktualisierung gestartet. Der Dienst startet ggf. neu.</p>" \
  "$("${c[@]}" -u "a:geh:eim" -X POST "$base/update")"
check "update unit" "start --no-block korvendal-update.service" \
  "$(grep korvendal-update "$work/systemctl.log")"
contains "cache fill" "<p>Cache-Füllung gestartet. Fortschritt im Protokoll.</p>" \
  "$("${c[@]}" -u "a:geh:eim" -X POST "$base/fill-cache")"
contains "update logged" '"message":"Aktualisierung über WebUI angefordert"' \
  "$("${c[@]}" -u "a:geh:eim" "$base/status")"
contains "form reading error" "<p>Das Feld „index“ fehlt.</p><p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zum Formular</a></p></body></html> 422" \
  "$("${c[@]}" -u "a:geh:eim" -w ' %{http_code}' --data 'name=x' "$base/et-edit")"
# A form body is read only once the credentials in the head have passed.
contains "form body without credentials" "<p>Anmeldung erforderlich</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum Status</a></p></body></html> 401" \
  "$("${c[@]}" -w ' %{http_code}' --data 'name=x' "$base/et-edit")"
contains "unknown path" "<h1>Seite nicht gefunden</h1><p>Unter der Adresse „/nirgends“ gibt es keine Seite.</p><p><a style=\"color:#7fa6ff\" href=\"/\">Zurück zum Status</a></p></body></html> 404" \
  "$("${c[@]}" -w ' %{http_code}' "$base/nirgends")"

# Port 0 (from a client that skips the page's min=1, or from root's SetConfig) would move the
# site to a random port at the next start: both are refused and config.json stays.
stored=$(cat "$work/etc/config.json")
contains "port 0 from the form" \
  "<p>Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535.</p><p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zum Formular</a></p></body></html> 422" \
  "$("${c[@]}" -u "a:geh:eim" -w ' %{http_code}' --data 'https_port=0&concurrency=5' "$base/settings")"
zero=$(printf '"GetConfig"\n' | socat - "UNIX-CONNECT:$work/k.sock" |
  sed 's/^{"Config":/{"SetConfig":/; s/"https_port":18443,/"https_port":0,/')
contains "SetConfig with port 0 sent" '"https_port":0,' "$zero"
check "port 0 from SetConfig" \
  '{"Error":"Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535."}' \
  "$(printf '%s\n' "$zero" | socat - "UNIX-CONNECT:$work/k.sock")"
check "config.json kept" "$stored" "$(cat "$work/etc/config.json")"

# A config.json that cannot be read, replaced by root's SetConfig as the locked page says: the web
# password it still holds stays; where none can be read from it the site stays locked, and a
# stranger's /setup sets nothing, until root's SetPassword.
ask() { printf '%s\n' "$1" | socat - "UNIX-CONNECT:$work/k.sock"; }
repaired=$(sed 's/"https_port":0,/"https_port":18443,/' <<< "$zero")
sed 's/"window_hour": *[0-9]*/"window_hour": 300/' <<< "$stored" > "$work/etc/config.json"
check "broken by a value: locked" "500" "$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/")"
check "repair of a file that still holds the hash" '"Ok"' "$(ask "$repaired")"
contains "its password still opens the site" "<h1>Korvendal – Status</h1>" "$("${c[@]}" -u ":geh:eim" "$base/")"
check "no first password after that repair" "403" \
  "$("${c[@]}" -o /dev/null -w '%{http_code}' --data 'password=fremd' "$base/setup")"
printf '{"https_port": 18443, "passw' > "$work/etc/config.json"
check "cut off before its hash: locked" "500" "$("${c[@]}" -o /dev/null -w '%{http_code}' "$base/")"
check "repair of a file whose hash cannot be read" '"Ok"' "$(ask "$repaired")"
locked_page=$("${c[@]}" -w ' %{http_code}' "$base/")
contains "after it the site is locked" "<h1>Einstellungsseite gesperrt</h1>" "$locked_page"
contains "and says root sets the password" "mit der Anfrage <code>SetPassword</code>" "$locked_page"
lacks "and is no first run" "Erster Aufruf" "$locked_page"
contains "locked with 403" "</html> 403" "$locked_page"
contains "a stranger's /setup is refused" "<h1>Einstellungsseite gesperrt</h1>" \
  "$("${c[@]}" -w ' %{http_code}' --data 'password=fremd' "$base/setup")"
check "and sets nothing" "403" "$("${c[@]}" -o /dev/null -w '%{http_code}' -u ":fremd" "$base/")"
contains "config.json holds the lock" '"https_hash": "!gesperrt: ' "$(cat "$work/etc/config.json")"
check "root sets the password" '"Ok"' "$(ask '{"SetPassword":{"gui":false,"password":"geh:eim"}}')"
contains "which opens the site" "<h1>Korvendal – Status</h1>" "$("${c[@]}" -u ":geh:eim" "$base/")"
printf '%s\n' "$stored" > "$work/etc/config.json"

printf '"Shutdown"\n' | socat - "UNIX-CONNECT:$work/k.sock" > /dev/null
wait $daemon || true

# A config.json that already holds 0 starts the site on the default port, with a warning.
sed -i 's/"https_port": *18443/"https_port": 0/' "$work/etc/config.json"
contains "port 0 stored" '"https_port": 0' "$(cat "$work/etc/config.json")"
: > "$work/firewall.log"
KORVENDAL_SOCKET="$work/k.sock" PATH="$work/bin:$PATH" "$program" --daemon 2> "$work/daemon.err" &
daemon=$!
d=(curl -sS --max-time 30 --cacert "$work/etc/cert.pem" --resolve localhost:8443:127.0.0.1)
wait_for "${d[@]}" -o /dev/null https://localhost:8443/healthz 2>/dev/null || true
check "site on 8443" "ok" "$("${d[@]}" https://localhost:8443/healthz)"
contains "port 0 warned" \
  "Konfiguration: „HTTPS-Port“ (https_port) ist 0 – der Dienst nutzt 8443 (erlaubt sind 1 bis 65535)." \
  "$(cat "$work/daemon.err")"
contains "site announced on 8443" "korvendal: WebUI/Status auf https://0.0.0.0:8443/ (selbstsigniert)" \
  "$(cat "$work/daemon.err")"
contains "firewall asked for 8443" "--query-port=8443/tcp" "$(cat "$work/firewall.log")"
contains "port 0 in the service log" \
  '"level":"Warn","message":"Konfiguration: „HTTPS-Port“ (https_port) ist 0 – der Dienst nutzt 8443 (erlaubt sind 1 bis 65535)."' \
  "$("${d[@]}" -u "a:geh:eim" https://localhost:8443/status)"
printf '"Shutdown"\n' | socat - "UNIX-CONNECT:$work/k.sock" > /dev/null
wait $daemon || true
trap - EXIT
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
INNER
