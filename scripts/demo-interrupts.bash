# The user's interrupt in scripts/run-demo's outer script, sourced by it.
# The demo itself runs in the background (run_demo), in a session of its
# own, so the terminal's Ctrl-C and hang-up reach it only through here:
# while it runs, the first interrupt is handed to it, once (SIGTERM, the
# reason in the reason file; a second signal would cut its stop short), and
# kept for the summary (INTERRUPTED); before it (the build) and after it
# (the summary, the logs' sharing) the interrupt ends the script at once,
# with the steps it runs in process groups of their own
# (scripts/process-groups.bash). Either way the script ends with status
# 128 + the signal's number (130 for Ctrl-C), naming the interrupt.
#
#   catch_outer_interrupts           installs the traps (INT, TERM, HUP)
#   run_demo REASON_FILE COMMAND...  the demo, in a session of its own, until
#                                    it has ended; its status,
#                                    INTERRUPT_STATUS when the user
#                                    interrupted it
source "$(dirname "${BASH_SOURCE[0]}")/process-groups.bash"

INTERRUPTED=""
INTERRUPT_STATUS=""
DEMO_PID=""
DEMO_RUNS=""
DEMO_REASON_FILE=""
DEMO_TOLD=""

# on_outer_interrupt REASON STATUS: the first interrupt gives the reason and
# the status. While it runs the signals are ignored: bash would run a trap
# again inside itself, between any two of its commands, when the signal
# comes once more (a closed terminal sends SIGHUP twice: the kernel's to
# the session's leader, the terminal's to its job), and an interrupt that
# comes then is the same one.
on_outer_interrupt() {
  trap '' INT TERM HUP
  if [ -z "$INTERRUPTED" ]; then
    INTERRUPTED=$1
    INTERRUPT_STATUS=$2
  fi
  if [ -n "$DEMO_RUNS" ]; then
    # The demo's start and DEMO_PID=$! are two steps: a demo that started
    # is among the jobs already.
    [ -n "$DEMO_PID" ] || DEMO_PID=$(jobs -p | tail -n 1)
    if [ -n "$DEMO_PID" ]; then
      if [ -z "$DEMO_TOLD" ]; then
        DEMO_TOLD=1
        echo "$INTERRUPTED" >"$DEMO_REASON_FILE"
        kill -TERM "$DEMO_PID" 2>/dev/null || true
      fi
      # Later interrupts are taken again: while the demo stops they change
      # nothing, after it one ends the script at once.
      catch_outer_interrupts
      # An explicit 0: a bare return in a trap gives the status of what the
      # trap cut short (run_demo's wait, above 128), and under set -e that
      # would end the script while the demo is still stopping.
      return 0
    fi
  fi
  end_groups
  # A closed terminal takes no more lines: the status stays the signal's.
  echo || true
  echo "The demo was interrupted by the user: $INTERRUPTED." >&2 || true
  exit "$INTERRUPT_STATUS"
}

catch_outer_interrupts() {
  trap 'on_outer_interrupt "Ctrl-C (SIGINT)" 130' INT
  trap 'on_outer_interrupt SIGTERM 143' TERM
  trap 'on_outer_interrupt "SIGHUP (the terminal was closed)" 129' HUP
}

run_demo() {
  DEMO_REASON_FILE=$1
  shift
  DEMO_RUNS=1
  setsid "$@" &
  DEMO_PID=$!
  # A wait that a trapped signal ended returns early: wait again.
  while wait "$DEMO_PID"; [ $? -gt 128 ] && kill -0 "$DEMO_PID" 2>/dev/null; do
    :
  done
  local rc=0
  wait "$DEMO_PID" || rc=$?
  DEMO_PID=""
  DEMO_RUNS=""
  [ -z "$INTERRUPTED" ] || rc=$INTERRUPT_STATUS
  return "$rc"
}
