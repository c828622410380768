# How the shell scenarios wait: for a state, never for a time (sourced by bash scripts).
#
#   wait_for COMMAND [ARG...]
#
# runs the command until it succeeds, every 0.1 s, for at most $KV_PATIENCE seconds (120: far
# above what a machine four times slower and fully loaded needs; a passing run never waits it
# out). Its status is the command's last one, so `wait_for …; check …` reports what was missed.
KV_PATIENCE=${KV_PATIENCE:-120}

wait_for() {
  local end=$((SECONDS + KV_PATIENCE))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
