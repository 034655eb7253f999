# Steps of a script in process groups of their own, ended whole when the
# script is stopped; sourced by scripts/run-tests and (through
# scripts/demo-interrupts.bash) scripts/run-demo.
#
# A signal sent to a script alone (SIGTERM from kill, a CI runner or a
# service manager) never reaches its children, and a shell runs its traps
# only once the foreground command has ended; Ctrl-C reaches the terminal's
# foreground group only. So every step that may run for long runs in a
# process group of its own (with job control on, it takes the signals
# without ignoring any), the script waits for it with the wait builtin
# (which a trapped signal cuts short), and INT, TERM and HUP end every group
# the script started, then the script, with 128 + the signal's number.
#
#   start_group COMMAND...   starts it in the background, reading nothing
#                            (STARTED_GROUP: its process and group id)
#   run_group COMMAND...     runs it and returns its status
#   end_groups               ends every group started that may still run
#   stop_groups_on_signals   installs the traps

GROUPS_STARTED=()
STARTED_GROUP=""

start_group() {
  set -m
  "$@" </dev/null &
  STARTED_GROUP=$!
  set +m
  GROUPS_STARTED+=("$STARTED_GROUP")
}

run_group() {
  start_group "$@"
  local pid=$STARTED_GROUP status=0 kept=() started
  wait "$pid" || status=$?
  # Ended and reaped: its number is free for another group.
  for started in "${GROUPS_STARTED[@]}"; do
    [ "$started" = "$pid" ] || kept+=("$started")
  done
  GROUPS_STARTED=(${kept[@]+"${kept[@]}"})
  return "$status"
}

# Each group gets SIGTERM and is watched until every process in it has
# gone (what the leader started may outlive it by a moment; a wait that a
# signal cuts short ends early). One that is still there after ten seconds
# gets SIGKILL (and the watch ends ten seconds later whatever remains).
end_groups() {
  local pid polls
  for pid in "${GROUPS_STARTED[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${GROUPS_STARTED[@]}"; do
    wait "$pid" 2>/dev/null || true
    for ((polls = 1; polls <= 400; polls++)); do
      kill -0 -- "-$pid" 2>/dev/null || break
      [ "$polls" -ne 200 ] || kill -KILL -- "-$pid" 2>/dev/null || true
      sleep 0.05
    done
  done
  GROUPS_STARTED=()
}

# stopped_by STATUS: the signal's end.
stopped_by() {
  trap '' INT TERM HUP
  echo "stopped by a signal: ending what the run started" >&2
  end_groups
  exit "$1"
}

stop_groups_on_signals() {
  trap 'stopped_by 130' INT
  trap 'stopped_by 143' TERM
  trap 'stopped_by 129' HUP
}
