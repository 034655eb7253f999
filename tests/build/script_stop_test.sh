#!/usr/bin/env bash
# The stop paths of the scripts, driven with a signal:
#  - scripts/process-groups.bash (scripts/run-tests): INT, TERM or HUP sent
#    to the script alone ends the steps it runs in the background (and what
#    they started) and its step in the foreground, and the script exits
#    with 128 + the signal's number; nothing it started is left running;
#  - scripts/demo-interrupts.bash (scripts/run-demo): Ctrl-C (SIGINT to the
#    terminal's foreground group) while the demo runs hands the interrupt
#    to the demo; before it and after it (while the logs are shared) it
#    ends the script; each time with status 130.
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

# ---- scripts/demo-interrupts.bash ----
# The demo: it takes the interrupt the outer script hands it (SIGTERM, with
# the reason in the folder) and ends with 130, as the demo's own stop does.
cat >"$work/demo.sh" <<'EOF'
dir=$1
[ "$(cat "$dir/when")" = during ] || exit 0  # a demo that ran to its end
trap 'kill "$step"; echo "demo stopped: $(cat "$dir/interrupt-reason")" >>"$dir/said"; exit 130' TERM
echo $$ >>"$dir/pids"
sleep 600 &
step=$!
echo "$step" >>"$dir/pids"
touch "$dir/demo-runs"
wait
EOF
cat >"$work/demo-driver.sh" <<EOF
set -euo pipefail
demo=\$1
source "$source_dir/scripts/demo-interrupts.bash"
catch_outer_interrupts
# Before the demo: the build (a step in the foreground). Each step's own
# failure is let pass: what ends the script is the interrupt's handling.
if [ "\$(cat "\$demo/when")" = before ]; then
  touch "\$demo/ready"
  sleep 600 || true
fi
status=0
run_demo "\$demo/interrupt-reason" bash "$work/demo.sh" "\$demo" || status=\$?
echo "demo status \$status" >>"\$demo/said"
[ -z "\$INTERRUPTED" ] || exit "\$status"
# After the demo: the logs are shared (velmora in the foreground, whose
# failure the demo lets pass).
touch "\$demo/ready"
sleep 600 || true
exit "\$status"
EOF
for when in before during after; do
  dir=$work/demo-$when
  mkdir -p "$dir"
  echo "$when" >"$dir/when"
  : >"$dir/pids"
  start_driver "$dir" "$work/demo-driver.sh"
  ready=$dir/ready
  [ "$when" = during ] && ready=$dir/demo-runs
  if ! wait_for test -e "$ready"; then
    fail "$when the demo: the step did not start: $(cat "$dir/out")"
    continue
  fi
  # Ctrl-C: SIGINT to the terminal's foreground group (the demo runs in the
  # background, away from it).
  kill -INT -- "-$DRIVER"
  wait_driver
  [ "$DRIVER_STATUS" = 130 ] ||
    fail "Ctrl-C $when the demo: status $DRIVER_STATUS, not 130: $(cat "$dir/out" "$dir/said" 2>/dev/null)"
  grep -q "interrupted by the user: Ctrl-C (SIGINT)" "$dir/out" "$dir/said" 2>/dev/null ||
    [ "$when" = during ] || fail "Ctrl-C $when the demo: the interrupt is not named: $(cat "$dir/out")"
  # The demo's own stop may still be writing when the script has ended.
  wait_for none_running "$dir/pids" || fail "Ctrl-C $when the demo: left running: $(cat "$dir/pids")"
  if [ "$when" = during ]; then
    grep -q "demo stopped: Ctrl-C (SIGINT)" "$dir/said" || fail "the demo was not handed the interrupt"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "the scripts' stop paths end everything"
