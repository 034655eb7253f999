#!/usr/bin/env bash
# The stop paths of the scripts, driven with a signal:
#  - scripts/process-groups.bash (scripts/run-tests): INT, TERM or HUP sent
#    to the script alone ends the steps it runs in the background (and what
#    they started) and its step in the foreground, and the script exits
#    with 128 + the signal's number; nothing it started is left running.
# Usage: script_stop_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kovtest-XXXXXX")
drivers=()
# Whatever a failed case left running goes (each process here is ours: its
# id was written by itself into the case's folder), then the folder.
clean_up() {
  local pid
  for pid in $(cat "$work"/*/pids 2>/dev/null) "${drivers[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap clean_up EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_for CONDITION...: until it holds; the deadline is a safety net.
wait_for() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# has_not_ended PID: the process runs (neither gone nor a zombie).
has_not_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(echo "${stat##*) }" | cut -c1)" != Z ]
}
none_running() {
  local pid
  for pid in $(cat "$1"); do
    has_not_ended "$pid" && return 1
  done
  return 0
}
count_is() { [ -e "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

# start_driver DIR SCRIPT: runs the script (bash) as a terminal's job: in a
# process group of its own (the one Ctrl-C reaches), with job control on,
# so that it does not start with SIGINT ignored as a background command of a
# script would.
start_driver() {
  set -m
  bash "$2" "$1" >"$1/out" 2>&1 &
  DRIVER=$!
  set +m
  drivers+=("$DRIVER")
}
# wait_driver: its exit status in DRIVER_STATUS once it has ended.
wait_driver() {
  DRIVER_STATUS=0
  wait "$DRIVER" || DRIVER_STATUS=$?
}

# ---- scripts/process-groups.bash ----
cat >"$work/groups-driver.sh" <<EOF
set -euo pipefail
dir=\$1
source "$source_dir/scripts/process-groups.bash"
stop_groups_on_signals
# A build in the background that starts a compiler of its own, and one that
# runs the step directly.
start_group bash -c 'sleep 600 & echo \$! >>"\$0/pids"; echo \$\$ >>"\$0/pids"; wait' "\$dir"
start_group bash -c 'echo \$\$ >>"\$0/pids"; exec sleep 600' "\$dir"
# The step in the foreground (ctest, say), with a test of its own.
run_group bash -c 'sleep 600 & echo \$! >>"\$0/pids"; echo \$\$ >>"\$0/pids"; wait' "\$dir"
echo "the foreground step ended by itself" >&2
EOF
for case in "TERM 143 driver" "HUP 129 driver" "INT 130 group"; do
  read -r signal status target <<<"$case"
  dir=$work/groups-$signal
  mkdir -p "$dir"
  start_driver "$dir" "$work/groups-driver.sh"
  if ! wait_for count_is "$dir/pids" 5; then
    fail "SIG$signal: the steps did not start: $(cat "$dir/out")"
    continue
  fi
  # TERM and HUP come to the script alone (kill, a service manager, ssh);
  # Ctrl-C to the terminal's foreground group, the script's.
  if [ "$target" = group ]; then kill -"$signal" -- "-$DRIVER"; else kill -"$signal" "$DRIVER"; fi
  wait_driver
  [ "$DRIVER_STATUS" = "$status" ] || fail "SIG$signal: status $DRIVER_STATUS, not $status: $(cat "$dir/out")"
  wait_for none_running "$dir/pids" || fail "SIG$signal: left running: $(cat "$dir/pids")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "the scripts' stop paths end everything"
