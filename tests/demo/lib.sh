# shellcheck shell=bash
# Shared by the demo and browser tests: run scripts/demo in the background from an already
# built tree, find its console, stop it and check that it left nothing running.
# Sourced; expects ROOT (source tree) and BUILD (build tree).

PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3

SKIP=77

skip() {
    echo "SKIP: $*"
    exit "$SKIP"
}

fail() {
    echo "FAIL: $*" >&2
    # A demo still running is stopped as on Ctrl+C, so that a failed test leaves nothing behind.
    if [[ -n ${DEMO_PID:-} ]] && kill -0 "$DEMO_PID" 2>/dev/null; then
        kill -INT "$DEMO_PID" 2>/dev/null || true
        wait "$DEMO_PID" 2>/dev/null || true
    fi
    if [[ -n ${DEMO_OUT:-} && -f $DEMO_OUT ]]; then
        echo "---- demo output ----" >&2
        cat "$DEMO_OUT" >&2
    fi
    exit 1
}

# The demo's two media servers (port 8081 each).
MEDIA_HOSTS=(127.0.0.1 127.0.0.2)

# port_free PORT [HOST]: nothing listens there (HOST default 127.0.0.1).
port_free() {
    "$PY" - "$1" "${2:-127.0.0.1}" <<'PYEOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[2], int(sys.argv[1])))
except OSError:
    sys.exit(1)
PYEOF
}

# Waits up to $2 seconds for a line matching the extended regex $1 in the demo's output.
wait_output() {
    local pattern=$1 limit=$2 deadline=$((SECONDS + $2))
    until grep -qE -- "$pattern" "$DEMO_OUT"; do
        if ! kill -0 "$DEMO_PID" 2>/dev/null; then
            fail "the demo ended before printing /$pattern/"
        fi
        ((SECONDS < deadline)) || fail "no line /$pattern/ within $limit s"
        sleep 0.2
    done
}

# start_demo ARGS...: scripts/demo in the background; sets DEMO_PID, DEMO_OUT, CONSOLE_URL,
# PLATFORM_PORT, DEMO_WORK, DEMO_GROUPS.
start_demo() {
    DEMO_OUT=$(mktemp "${TMPDIR:-/tmp}/gb-demo-test.XXXXXX")
    # A process group of its own (job control on for this start), as in a terminal: SIGINT then
    # reaches the demo as Ctrl+C does, instead of being ignored like in a background job.
    set -m
    bash "$ROOT/scripts/demo" --no-build --build-dir "$BUILD" "$@" >"$DEMO_OUT" 2>&1 &
    DEMO_PID=$!
    set +m
    # Also when the test itself is stopped (ctest's time limit) or fails.
    trap 'if kill -0 "$DEMO_PID" 2>/dev/null; then kill -INT "$DEMO_PID"; wait "$DEMO_PID"; fi' EXIT
    wait_output '^demo: process groups: ' 60
    CONSOLE_URL=$(sed -n 's/^demo: console: \(http[^ ]*\).*/\1/p' "$DEMO_OUT" | head -n1)
    PLATFORM_PORT=$(sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/console$|\1|p' <<<"$CONSOLE_URL")
    DEMO_WORK=$(sed -n 's/^demo: working folder \([^ ]*\).*/\1/p' "$DEMO_OUT" | head -n1)
    DEMO_GROUPS=$(sed -n 's/^demo: process groups: \(.*\) (mosquitto.*/\1/p' "$DEMO_OUT" | head -n1)
    [[ -n $PLATFORM_PORT && -n $DEMO_WORK && -n $DEMO_GROUPS ]] || fail "the demo printed no console address"
    echo "demo started: console $CONSOLE_URL, groups $DEMO_GROUPS"
}

# Stops the demo as Ctrl+C does (SIGINT to the script) unless it has ended on its own; returns
# its exit status in DEMO_STATUS (read by the script that sources this file).
# shellcheck disable=SC2034
stop_demo() {
    if kill -0 "$DEMO_PID" 2>/dev/null; then kill -INT "$DEMO_PID" 2>/dev/null || true; fi
    DEMO_STATUS=0
    wait "$DEMO_PID" || DEMO_STATUS=$?
}

# True when port 8081 is free on every media-server address of the demo.
media_ports_free() {
    local host
    for host in "${MEDIA_HOSTS[@]}"; do port_free 8081 "$host" || return 1; done
}

# Nothing the demo started may still run: no process in its process groups, no process naming
# its working folder, port 8081 free again on both media-server addresses.
check_nothing_left() {
    local entry pg left=""
    for entry in $DEMO_GROUPS; do
        pg=${entry#*=}
        if pgrep -g "$pg" >/dev/null 2>&1; then left+=" ${entry}:$(pgrep -g "$pg" | tr '\n' ',')"; fi
    done
    if pgrep -f -- "$DEMO_WORK" >/dev/null 2>&1; then left+=" $(pgrep -af -- "$DEMO_WORK" | tr '\n' ';')"; fi
    [[ -z $left ]] || fail "still running after the demo stopped:$left"
    [[ ! -e $DEMO_WORK ]] || fail "the working folder $DEMO_WORK was not removed"
    media_ports_free || fail "port 8081 still taken after the demo stopped"
    echo "nothing left running"
}
