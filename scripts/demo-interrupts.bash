# The user's interrupt in scripts/run-demo's outer script, sourced by it.
# The demo itself runs in the background (run_demo), so the terminal's
# Ctrl-C reaches it only through here: while it runs, the interrupt is
# handed to it (SIGTERM, the reason in the reason file) and kept for the
# summary (INTERRUPTED); before it (the build) and after it (the summary,
# the logs' sharing) the interrupt ends the script at once. Either way the
# script ends with status 130, naming the interrupt.
#
#   catch_outer_interrupts           installs the traps (INT, TERM, HUP)
#   run_demo REASON_FILE COMMAND...  the demo until it ends; its status, 130
#                                    when the user interrupted it

INTERRUPTED=""
DEMO_PID=""
DEMO_RUNS=""
DEMO_REASON_FILE=""

on_outer_interrupt() {
  INTERRUPTED=$1
  if [ -n "$DEMO_RUNS" ]; then
    # The demo's start and DEMO_PID=$! are two steps: a demo that started
    # is among the jobs already.
    [ -n "$DEMO_PID" ] || DEMO_PID=$(jobs -p | tail -n 1)
    if [ -n "$DEMO_PID" ]; then
      echo "$1" >"$DEMO_REASON_FILE"
      kill -TERM "$DEMO_PID" 2>/dev/null || true
      return
    fi
  fi
  echo
  echo "The demo was interrupted by the user: $1." >&2
  exit 130
}

catch_outer_interrupts() {
  trap 'on_outer_interrupt "Ctrl-C (SIGINT)"' INT
  trap 'on_outer_interrupt SIGTERM' TERM
  trap 'on_outer_interrupt "SIGHUP (the terminal was closed)"' HUP
}

run_demo() {
  DEMO_REASON_FILE=$1
  shift
  DEMO_RUNS=1
  "$@" &
  DEMO_PID=$!
  # A wait that a trapped signal ended returns early: wait again.
  while wait "$DEMO_PID"; [ $? -gt 128 ] && kill -0 "$DEMO_PID" 2>/dev/null; do
    :
  done
  local rc=0
  wait "$DEMO_PID" || rc=$?
  DEMO_PID=""
  DEMO_RUNS=""
  [ -z "$INTERRUPTED" ] || rc=130
  return "$rc"
}
