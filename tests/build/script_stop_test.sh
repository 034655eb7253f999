#!/usr/bin/env bash
# The stop paths of the scripts, driven with a signal:
#  - scripts/process-groups.bash (scripts/run-tests): INT, TERM or HUP sent
#    to the script alone ends the steps it runs in the background (and what
#    they started) and its step in the foreground, and the script exits
#    with 128 + the signal's number; nothing it started is left running;
#  - scripts/demo-interrupts.bash (scripts/run-demo): Ctrl-C (SIGINT to the
#    terminal's foreground group) while the demo runs hands the interrupt
#    to the demo and the script waits for the demo's end; before it and
#    after it (while the logs are shared) it ends the script; each time
#    with status 130;
#  - with --demo, scripts/run-demo itself, its real host, test peer and
#    network namespaces (root): a signal (Ctrl-C, TERM, a closed terminal)
#    at each of its steps, the build included, ends the demo with 128 + the
#    signal's number once everything it started has ended (the host after
#    the test gateway answered its logout), the host's last lines before
#    the script's own end, and leaves nothing behind (folder, processes,
#    namespaces, host locks in /run/tirnel); scripts/run-test-portal the
#    same on each signal.
# Usage: script_stop_test.sh SOURCE_DIR [--demo BIN_DIR]
#   BIN_DIR: the built tirnel-host and libtirnel.so.
set -euo pipefail
source_dir=$1
demo_bin=""
if [ "${2:-}" = --demo ]; then
  demo_bin=$3
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kovtest-XXXXXX")
drivers=()
run_folder=/run/tirnel
run_folder_made=""
[ -z "$demo_bin" ] || [ -e "$run_folder" ] || run_folder_made=1
# Whatever a failed case left running goes (each process here is ours: its
# id was written by itself into the case's folder, or it carries its
# case's mark in its environment), then the host locks of the demo's
# cases, the run folder when a case made it, and the folder.
clean_up() {
  local pid mark lock
  for pid in $(cat "$work"/*/pids 2>/dev/null) "${drivers[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for mark in "$work"/*/mark; do
    [ -e "$mark" ] || continue
    for pid in $(marked_processes "$(cat "$mark")"); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for lock in $(grep -lsF "$work/" "$run_folder"/*.lock); do
    rm -f "$lock"
  done
  [ -z "$run_folder_made" ] || rmdir "$run_folder" 2>/dev/null || true
  rm -rf "$work"
}
trap clean_up EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_until SECONDS CONDITION...: until it holds; the deadline is a safety
# net. wait_for: the same within a minute.
wait_until() {
  local tries limit=$(($1 * 10))
  shift
  for ((tries = 0; tries < limit; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
wait_for() { wait_until 60 "$@"; }
# has_not_ended PID: the process runs (neither gone nor a zombie).
has_not_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(echo "${stat##*) }" | cut -c1)" != Z ]
}
has_ended() { ! has_not_ended "$1"; }
none_running() {
  local pid
  for pid in $(cat "$1"); do
    has_not_ended "$pid" && return 1
  done
  return 0
}
count_is() { [ -e "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
# marked_processes MARK: the processes whose environment holds MARK (a
# line KOV_STOP_CASE=...): a demo's, wherever they run (their own session,
# another network namespace).
marked_processes() {
  local file pid
  for file in $(grep -lszxF "$1" /proc/[0-9]*/environ); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    has_not_ended "$pid" && echo "$pid"
  done
  return 0
}
none_marked() { [ -z "$(marked_processes "$1")" ]; }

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

# ---- scripts/run-demo itself (--demo) ----
# A signal at each of the demo's steps, each case with a demo of its own
# (its own namespaces), all at once. Each case's processes carry its mark
# in their environment, so the test finds them wherever they run. A step
# marked "held" is held by a stand-in (the build, the interface listing,
# the ping, the status line) until the test lets the demo go on, so the
# signal comes while that command runs and no demo ends before its signal;
# the other cases are held at the ping and signalled as their step's line
# comes. Once signalled the demo is let go on (a command it waits for in
# the foreground ends by itself), except a build, which the demo must end.
# "logout" is the host's logout at the demo's own Ctrl-C, which the
# gateway leaves unanswered (its HTTPS port falls silent). The host
# column: "yes" when it had connected (its logout is answered before it
# ends), "unanswered" at that logout.
#   name            signal  the step it comes at                 held at    the host
demo_cases=(
  "int-build|INT|held|build|"
  "term-build|TERM|held|build|"
  "hup-build|HUP|held|build|"
  "int-namespaces|INT|== Two network namespaces|ping|"
  "hup-namespaces|HUP|== Two network namespaces|ping|"
  "int-peer|INT|== Test portal, gateway and ESP end|ping|"
  "hup-peer|HUP|== Test portal, gateway and ESP end|ping|"
  "int-connect|INT|== tirnel-host connect|ping|"
  "term-connect|TERM|== tirnel-host connect|ping|"
  "hup-connect|HUP|== tirnel-host connect|ping|"
  "hup-interface|HUP|held|interface|yes"
  "int-ping|INT|held|ping|yes"
  "term-ping|TERM|held|ping|yes"
  "hup-ping|HUP|held|ping|yes"
  "hup-status|HUP|held|status|yes"
  "int-logout|INT|logout|ping|unanswered"
  "hup-logout|HUP|logout|ping|unanswered"
)

# demo_needs: what the demo's namespaces need that is missing (nothing
# printed: all there).
demo_needs() {
  local tool
  [ "$(id -u)" -eq 0 ] || echo "root"
  [ -w /dev/net/tun ] || echo "/dev/net/tun"
  unshare --net true 2>/dev/null || echo "unshare --net"
  for tool in openssl curl ping ip nsenter setsid nft /usr/bin/python3; do
    command -v "$tool" >/dev/null || echo "$tool"
  done
  [ -x "$demo_bin/tirnel-host" ] && [ -e "$demo_bin/libtirnel.so" ] || echo "tirnel-host and libtirnel.so in $demo_bin"
  return 0
}

# make_stand_in PATH STEP REAL FIRST_ARGUMENT: a command that, in a case
# held at STEP and called with FIRST_ARGUMENT, says so (the file
# KOV_STOP_HELD) and waits until the test lets the demo go on (the file
# KOV_STOP_RELEASE), then runs REAL (none: ends with 0); one process
# throughout, so a stop of its step ends it whole. A build held for two
# minutes ends by itself, saying so (the file KOV_STOP_HELD-ran-out).
make_stand_in() {
  cat >"$1" <<EOF
#!/usr/bin/python3
import os, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)  # Ctrl-C ends it as it ends the real one
held = os.environ.get("KOV_STOP_HOLD") == "$2" and sys.argv[1:2] == ["$4"]
if held:
    if "$2" == "build":
        print("[1/32] Building CXX object stand-in.o", flush=True)
    open(os.environ["KOV_STOP_HELD"], "a").close()
    deadline = time.monotonic() + (120 if "$2" == "build" else 600)
    while not os.path.exists(os.environ["KOV_STOP_RELEASE"]):
        if time.monotonic() > deadline:
            open(os.environ["KOV_STOP_HELD"] + "-ran-out", "a").close()
            break
        time.sleep(0.05)
if "$3":
    os.execv("$3", ["$3"] + sys.argv[1:])
EOF
  chmod +x "$1"
}

# make_host PATH REAL STATUS: the host as the demo runs it. Its connect is
# given the time-outs of a machine under load: the demo's own (5 s for a
# TCP connect and TLS handshake) are a person's, and here 17 demos start at
# once beside other tests; a handshake that took longer would end a case
# before its step. (The logout at an unanswered gateway then waits these
# 30 s.) "status" goes to STATUS, the stand-in that can hold it. Until the
# real host runs it is one process, a shell that runs no other program:
# a signal that comes before ends it silently, as it ends the real host
# before the host takes its signals (an interpreter would print a
# traceback, or leave a child running).
make_host() {
  cat >"$1" <<EOF
#!/bin/sh
[ "\${1:-}" != status ] || exec "$3" "\$@"
if [ "\${1:-}" = connect ]; then
  state="" previous=""
  for argument; do
    [ "\$previous" != --state-dir ] || state=\$argument
    previous=\$argument
  done
  settings=\$state/LocalSettings/Settings.json
  text="" given=""
  while IFS= read -r line; do
    if [ -z "\$given" ] && [ "\$line" = "{" ]; then
      line='{ "portal-timeout": "30", "connect-timeout": "30",'
      given=1
    fi
    text="\$text\$line
"
  done <"\$settings"
  [ -n "\$given" ] || { echo "cannot give the host its time-outs: \$settings" >&2; exit 3; }
  printf '%s' "\$text" >"\$settings"
fi
exec "$2" "\$@"
EOF
  chmod +x "$1"
}

# make_demo_checkout: a checkout for the demo: its scripts and the tests'
# peers and data as they are, the built programs as its build tree's; the
# steps before the demo (the packages) are done already, and the build and
# the steps a case is held at are stand-ins.
make_demo_checkout() {
  local root=$work/checkout name
  mkdir -p "$root/scripts" "$root/build/bin" "$work/stand-ins"
  for name in run-demo demo-interrupts.bash demo-peer.bash process-groups.bash run-test-portal; do
    ln -s "$source_dir/scripts/$name" "$root/scripts/$name"
  done
  ln -s "$source_dir/tests" "$root/tests"
  for name in "$demo_bin"/*; do
    ln -s "$name" "$root/build/bin/"
  done
  rm "$root/build/bin/tirnel-host"
  make_stand_in "$work/stand-ins/tirnel-host-status" status "$demo_bin/tirnel-host" status
  make_host "$root/build/bin/tirnel-host" "$demo_bin/tirnel-host" "$work/stand-ins/tirnel-host-status"
  : >"$root/build/CMakeCache.txt"
  printf 'exit 0\n' >"$root/scripts/install-deps"
  make_stand_in "$work/stand-ins/cmake" build "" --build
  make_stand_in "$work/stand-ins/ping" ping "$(command -v ping)" -c
  make_stand_in "$work/stand-ins/ip" interface "$(command -v ip)" -brief
}

# The demo on a terminal of its own (a pseudo-terminal, its controlling
# one), its output copied to OUT; once HANG_UP exists the terminal closes:
# the kernel hangs it up (every later write to it fails) and the hang-up
# reaches the demo's process group, as the terminal's shell hands it to its
# job. Exits with the demo's status (128 + a signal that ended it).
cat >"$work/on_terminal.py" <<'EOF'
import fcntl, os, select, signal, subprocess, sys, termios, time

out_path, hang_up_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
master, slave = os.openpty()
demo = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
os.close(slave)
deadline = time.monotonic() + 600  # a safety net
with open(out_path, "ab", buffering=0) as out:
    while not os.path.exists(hang_up_path) and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:  # every writer has gone: the demo ended by itself
                data = b""
            if not data:
                break
            out.write(data)
os.close(master)
try:
    os.killpg(demo.pid, signal.SIGHUP if os.path.exists(hang_up_path) else signal.SIGKILL)
except ProcessLookupError:
    pass
status = demo.wait()
sys.exit(128 - status if status < 0 else status)
EOF

# The network namespaces a case made, told apart by their cookie
# (SO_NETNS_COOKIE), which the kernel never hands out twice: a namespace's
# inode number goes to the next namespace made once it is freed, and the
# tests beside this one make namespaces all the time.
#   record PID...: "net:[INODE] COOKIE" of each one the processes run in,
#     the test's own aside (COOKIE "-" where the kernel keeps none);
#   living: of the lines on its input, those whose namespace a process
#     runs in or a mount holds.
cat >"$work/namespaces.py" <<'EOF'
import ctypes, os, re, socket, struct, sys

CLONE_NEWNET, SO_NETNS_COOKIE = 0x40000000, 71
libc = ctypes.CDLL(None, use_errno=True)
own = os.open("/proc/self/ns/net", os.O_RDONLY)


def name_of(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def cookie_of(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            return None
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as probe:
                return str(struct.unpack("Q", probe.getsockopt(socket.SOL_SOCKET, SO_NETNS_COOKIE, 8))[0])
        except OSError:
            return "-"
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                sys.exit("cannot go back to the test's own network namespace")
    finally:
        os.close(fd)


def holders():
    """(namespace, a path that opens it) of every process and mount."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        path = "/proc/%s/ns/net" % pid
        yield name_of(path), path
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) > 4 and fields[3].startswith("net:["):
                yield fields[3], re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])


own_name = name_of("/proc/self/ns/net")
if sys.argv[1] == "record":
    seen = set()
    for pid in sys.argv[2:]:
        path = "/proc/%s/ns/net" % pid
        name = name_of(path)
        if name and name != own_name and name not in seen:
            cookie = cookie_of(path)
            if cookie and name == name_of(path):  # still that process's
                seen.add(name)
                print(name, cookie)
else:
    wanted = dict(line.split() for line in sys.stdin if line.strip())
    for name, path in holders():
        if name in wanted and wanted[name] in ("-", cookie_of(path)):
            print(name, wanted.pop(name))
EOF
namespaces_of() {
  # shellcheck disable=SC2046
  /usr/bin/python3 "$work/namespaces.py" record $(marked_processes "$1")
}

# gateway_falls_silent MARK: the gateway's namespace (the test peer's)
# sends nothing from its HTTPS port but the TCP handshake's answer, so that
# a logout connects and then waits for an answer.
gateway_falls_silent() {
  local pid
  for pid in $(marked_processes "$1"); do
    grep -qsF vpn_test_peer.py "/proc/$pid/cmdline" || continue
    printf 'table ip kovstop {\n chain output {\n  type filter hook output priority 0; policy accept;\n  tcp sport 443 tcp flags & syn == 0 drop\n }\n}\n' |
      nsenter "--net=/proc/$pid/ns/net" nft -f -
    return
  done
  return 1
}
# line_of TEXT FILE: the number of the first line holding TEXT, 0 if none.
line_of() {
  local n
  n=$(grep -nF -m 1 -- "$1" "$2" | cut -d: -f1)
  echo "${n:-0}"
}
# came_or_ended PID TEXT FILE...: one of the files holds TEXT, or PID has
# ended (a demo that failed does not come to its step).
came_or_ended() {
  local pid=$1 text=$2
  shift 2
  grep -qsF -- "$text" "$@" || ! has_not_ended "$pid"
}
# exists_or_ended PID FILE: the file exists, or PID has ended.
exists_or_ended() { [ -e "$2" ] || ! has_not_ended "$1"; }

# keep_demo_files DIR: hard links, in the case's folder, to the host's
# messages and the test peer's record of requests in the demo's folder,
# which the demo removes at its end; they are read after it.
keep_demo_files() {
  local folder name
  for folder in "$1"/tmp/*/; do
    for name in host.err peer-requests.jsonl; do
      [ ! -e "$folder$name" ] || ln -f "$folder$name" "$1/kept-$name"
    done
  done
}

# run_demo_case NAME SIGNAL STEP HOLD HOST: one demo, held at HOLD, the
# signal at the step, then the checks; a failure is a line in the case's
# failures.
run_demo_case() {
  local name=$1 signal=$2 step=$3 hold=$4 host=$5
  local dir=$work/demo-$name mark driver status=0 expected reason size left ns ended
  mkdir -p "$dir/tmp"
  mark="KOV_STOP_CASE=$dir"
  echo "$mark" >"$dir/mark"
  : >"$dir/out"
  case_fail() { echo "FAIL: the demo, $signal at \"$step\" (held at $hold): $*" >>"$dir/failures"; }
  local demo=(env "$mark" "KOV_STOP_HOLD=$hold" "KOV_STOP_HELD=$dir/held" "KOV_STOP_RELEASE=$dir/release"
    "TMPDIR=$dir/tmp" "PATH=$work/stand-ins:$PATH" bash "$work/checkout/scripts/run-demo")
  if [ "$signal" = HUP ]; then
    /usr/bin/python3 "$work/on_terminal.py" "$dir/out" "$dir/hang-up" "${demo[@]}" &
    driver=$!
  else
    # A terminal's job: a process group of its own, SIGINT not ignored.
    set -m
    "${demo[@]}" </dev/null >"$dir/out" 2>&1 &
    driver=$!
    set +m
  fi
  local came=false
  case $step in
    held) wait_until 300 exists_or_ended "$driver" "$dir/held" && [ -e "$dir/held" ] && came=true ;;
    logout)
      # Held at its ping, the demo goes on once the gateway has fallen
      # silent: its own Ctrl-C's logout then waits for an answer.
      # What is looked at across the signal is taken before: the logout
      # waits only as long as the host's connect time-out.
      wait_until 300 exists_or_ended "$driver" "$dir/held" && [ -e "$dir/held" ] &&
        gateway_falls_silent "$mark" || case_fail "the gateway could not be made silent: $(tail -n 20 "$dir/out")"
      namespaces_of "$mark" >"$dir/namespaces"
      keep_demo_files "$dir"
      touch "$dir/release"
      wait_until 300 came_or_ended "$driver" "tirnel-host: logging out of gateway" "$dir/kept-host.err" &&
        has_not_ended "$driver" && came=true
      ;;
    *) wait_until 300 came_or_ended "$driver" "$step" "$dir/out" && grep -qsF -- "$step" "$dir/out" && came=true ;;
  esac
  if ! $came; then
    left=$(marked_processes "$mark" | paste -sd, -)
    case_fail "the step did not come: $(tail -n 20 "$dir/out")
${left:+$(ps -o pid=,stat=,args= -p "$left")}"
    touch "$dir/release" "$dir/hang-up"
    kill -KILL -- "-$driver" 2>/dev/null || true
    wait "$driver" || true
    return
  fi
  if [ "$step" != logout ]; then
    namespaces_of "$mark" >"$dir/namespaces"
    keep_demo_files "$dir"
  fi
  case $signal in
    INT) kill -INT -- "-$driver" ;;  # Ctrl-C: the terminal's foreground group
    TERM) kill -TERM "$driver" ;;    # kill, a service manager: the script alone
    HUP) touch "$dir/hang-up" ;;     # the terminal closes
  esac
  # A command the demo waits for in the foreground ends by itself; a build
  # is the demo's to end.
  [ "$hold" = build ] || touch "$dir/release"
  if ! wait_until 300 has_ended "$driver"; then
    case_fail "it did not end: $(tail -n 20 "$dir/out")"
    kill -KILL -- "-$driver" 2>/dev/null || true
  fi
  wait "$driver" || status=$?
  # The script's end: what it has written, and what still runs.
  size=$(wc -c <"$dir/out")
  head -c "$size" "$dir/out" >"$dir/out-at-end"
  left=$(marked_processes "$mark")
  if [ -n "$left" ]; then
    case_fail "still running at the script's end: $(ps -o pid=,args= -p "$(echo "$left" | paste -sd, -)")"
    wait_until 60 none_marked "$mark" || case_fail "still running a minute later"
    [ "$(wc -c <"$dir/out")" = "$size" ] ||
      case_fail "written after the script's end: $(tail -c +"$((size + 1))" "$dir/out")"
  fi
  [ ! -e "$dir/held-ran-out" ] || case_fail "the build ran to its end: the interrupt did not end it"
  case $signal in
    INT) expected=130 reason="Ctrl-C (SIGINT)" ;;
    TERM) expected=143 reason=SIGTERM ;;
    HUP) expected=129 reason="" ;;
  esac
  [ "$status" = "$expected" ] || case_fail "status $status, not $expected: $(tail -n 20 "$dir/out")"
  # What the script said before its end (a closed terminal takes nothing):
  # the host's last lines, then the summary naming the interrupt; during
  # the build, the interrupt named.
  if [ -n "$reason" ] && [ "$hold" = build ]; then
    grep -qF "The demo was interrupted by the user: $reason." "$dir/out-at-end" ||
      case_fail "the interrupt is not named before the script's end: $(tail -n 20 "$dir/out-at-end")"
  elif [ -n "$reason" ]; then
    local summary said disconnected exited
    summary=$(line_of "== Summary" "$dir/out-at-end")
    said=$(line_of "The demo was interrupted by the user: $reason (status $expected)." "$dir/out-at-end")
    [ "$summary" -gt 0 ] && [ "$said" -gt "$summary" ] ||
      case_fail "no summary naming the interrupt before the script's end: $(tail -n 20 "$dir/out-at-end")"
    if [ -n "$host" ]; then
      disconnected=$(line_of "tirnel-host: disconnected" "$dir/out-at-end")
      exited=$(line_of "tirnel-host exited with status 0" "$dir/out-at-end")
      [ "$disconnected" -gt 0 ] && [ "$exited" -gt "$disconnected" ] && [ "$summary" -gt "$exited" ] ||
        case_fail "the host's last lines are not before the summary: $(tail -n 20 "$dir/out-at-end")"
    fi
  fi
  # The host ended disconnected, on every signal; a host that had
  # connected had its logout answered by the test gateway, which the
  # interrupt left running until then.
  if [ -n "$host" ]; then
    grep -qF "tirnel-host: disconnected" "$dir/kept-host.err" 2>/dev/null ||
      case_fail "the host did not end disconnected: $(tail -n 5 "$dir/kept-host.err" 2>&1)"
  fi
  if [ "$host" = yes ]; then
    grep -qF "tirnel-host: disconnected after" "$dir/kept-host.err" 2>/dev/null &&
      grep -qE '"path": "/ssl-vpn/logout.esp".*"answer_status": [1-9]' "$dir/kept-peer-requests.jsonl" ||
      case_fail "the gateway did not answer the host's logout: $(tail -n 5 "$dir/kept-host.err" 2>&1)"
  fi
  ! grep -qE "logout skipped|No such file or directory|Traceback" "$dir/out" ||
    case_fail "$(grep -E "logout skipped|No such file or directory|Traceback" "$dir/out")"
  # Nothing left behind.
  [ -z "$(ls -A "$dir/tmp")" ] || case_fail "left its folder: $(ls -A "$dir/tmp")"
  ! grep -lsF "$dir/" "$run_folder"/*.lock >/dev/null ||
    case_fail "left a host lock: $(grep -lsF "$dir/" "$run_folder"/*.lock)"
  while read -r ns; do
    case_fail "left its network namespace $ns"
  done < <(/usr/bin/python3 "$work/namespaces.py" living <"$dir/namespaces")
}

# run_test_portal_case SIGNAL STATUS: scripts/run-test-portal (the demo's
# peer, kept until Ctrl-C), in a network namespace of its own, for it makes
# kvd0 in the one it runs in: root is told to leave sudo out of the connect
# it shows, and the signal (Ctrl-C to its group, TERM and HUP to the script
# alone) ends it with STATUS, leaving nothing behind.
run_test_portal_case() {
  local signal=$1 expected=$2
  local dir=$work/test-portal-$1 mark driver status=0
  mkdir -p "$dir/tmp"
  mark="KOV_STOP_CASE=$dir"
  echo "$mark" >"$dir/mark"
  case_fail() { echo "FAIL: scripts/run-test-portal, SIG$signal: $*" >>"$dir/failures"; }
  set -m
  env "$mark" "TMPDIR=$dir/tmp" unshare --net bash "$work/checkout/scripts/run-test-portal" </dev/null >"$dir/out" 2>&1 &
  driver=$!
  set +m
  if wait_until 300 came_or_ended "$driver" "until Ctrl-C" "$dir/out" && grep -qF "until Ctrl-C" "$dir/out"; then
    grep -qF "as root, leave sudo out" "$dir/out" || case_fail "root is not told to leave sudo out: $(cat "$dir/out")"
  else
    case_fail "it did not start: $(cat "$dir/out")"
  fi
  if [ "$signal" = INT ]; then
    kill -INT -- "-$driver" 2>/dev/null || true
  else
    kill "-$signal" "$driver" 2>/dev/null || true
  fi
  wait "$driver" || status=$?
  [ "$status" = "$expected" ] || case_fail "status $status, not $expected: $(tail -n 5 "$dir/out")"
  none_marked "$mark" || case_fail "still running at its end: $(marked_processes "$mark")"
  [ -z "$(ls -A "$dir/tmp")" ] || case_fail "left its folder: $(ls -A "$dir/tmp")"
}

if [ -n "$demo_bin" ]; then
  missing=$(demo_needs)
  if [ -n "$missing" ]; then
    echo "skipped: the demo's namespaces need" $missing
    exit 77
  fi
  make_demo_checkout
  case_runs=()
  for entry in "${demo_cases[@]}"; do
    IFS='|' read -r name signal step hold host <<<"$entry"
    run_demo_case "$name" "$signal" "$step" "$hold" "$host" &
    case_runs+=($!)
  done
  for entry in "INT 130" "TERM 143" "HUP 129"; do
    run_test_portal_case $entry &
    case_runs+=($!)
  done
  for run in "${case_runs[@]}"; do
    wait "$run" || true
  done
  cat "$work"/*/failures 2>/dev/null || true
  failures=$(cat "$work"/*/failures 2>/dev/null | grep -c '^FAIL: ' || true)
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
  fi
  echo "the demo's and the test portal's stops wait for everything they started and leave nothing behind"
  exit 0
fi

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
trap 'kill "$step"; wait "$step"; echo "demo stopped: $(cat "$dir/interrupt-reason")" >>"$dir/said"; exit 130' TERM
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
  # The script ends after everything it started: nothing runs any more.
  none_running "$dir/pids" || fail "Ctrl-C $when the demo: still running at the script's end: $(cat "$dir/pids")"
  if [ "$when" = during ]; then
    # The demo was handed the interrupt, and the script went on once the
    # demo had stopped.
    [ "$(cat "$dir/said" 2>/dev/null)" = "demo stopped: Ctrl-C (SIGINT)
demo status 130" ] || fail "Ctrl-C during the demo: the script did not wait for the demo's stop: $(cat "$dir/said" 2>/dev/null)"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "the scripts' stop paths end everything"
