#!/usr/bin/env bash
# scripts/demo end to end, non-interactively (--for): the port check, the event lines a user
# sees (points, node attribute updates, PTZ commands, the flapping camera) and a clean stop that
# leaves nothing running. Usage: demo_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BUILD=$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd -P)
source "$ROOT/tests/demo/lib.sh"

command -v mosquitto_sub >/dev/null || skip "mosquitto_sub is not installed"
command -v curl >/dev/null || skip "curl is not installed"
port_free 8081 || skip "port 8081 is taken by something else; the demo needs it"

# 1. A taken 8081 is reported clearly, with a non-zero status, before anything starts.
"$PY" -c 'import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8081))
s.listen()
time.sleep(60)' &
holder=$!
trap 'kill $holder 2>/dev/null || true' EXIT
for _ in $(seq 50); do port_free 8081 || break; sleep 0.1; done
port_free 8081 && fail "could not take port 8081 for the check"
status=0
out=$(bash "$ROOT/scripts/demo" --no-build --build-dir "$BUILD" --for 5 2>&1) || status=$?
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
trap - EXIT
((status != 0)) || fail "the demo started although 8081 was taken: $out"
grep -q "port 8081 on 127.0.0.1 is already in use" <<<"$out" || fail "no clear message for a taken 8081: $out"
echo "taken port 8081: status $status, message: $(head -n1 <<<"$out")"

# 2. A bounded run with one PTZ command sent the way the platform sends it.
start_demo --for 75 --flap-every 20
# The run needs the camera table, loaded from the configuration the driver fetches.
wait_output 'camera +cam-02 ' 60
reply=$(curl -sS -X POST "http://127.0.0.1:$PLATFORM_PORT/_sim/send" -H 'Content-Type: application/json' \
    -d '{"action":"run","data":{"nodeId":"cam-02","serialNo":"demo-test-1","command":{"name":"jog up","ops":[{"action":"cameraUp","continue":false,"value":5}],"params":{}}}}')
grep -q '"code":200' <<<"$reply" || fail "run was not answered with code 200: $reply"
echo "run answered: $reply"
wait_output 'PTZ +cam-02 .*stop +\[ptzcmd=A50F0100000000B5\]' 20

# The metrics the demo turns on, and the console's health panel fed by them.
metrics_url=$(sed -n 's/^demo: metrics: \(http:[^ ]*\).*/\1/p' "$DEMO_OUT" | head -n1)
[[ -n $metrics_url ]] || fail "the demo did not print the metrics' address"
metrics=$(curl -sS "$metrics_url") || fail "no metrics at $metrics_url"
grep -qE '^gb28181_ptz_commands_total\{action="cameraUp",outcome="ok"\} [1-9]' <<<"$metrics" ||
    fail "the PTZ command is not in the metrics: $metrics"
health=$(curl -sS "http://127.0.0.1:$PLATFORM_PORT/_sim/console/health")
grep -qE '"controlConnected":1(\.0)?[,}]' <<<"$health" || fail "console health panel: $health"
echo "health panel: $health"

DEMO_STATUS=0
wait "$DEMO_PID" || DEMO_STATUS=$?
((DEMO_STATUS == 0)) || fail "the demo ended with status $DEMO_STATUS"

expect() {
    grep -qE -- "$1" "$DEMO_OUT" || fail "expected a line /$1/"
}
expect '^demo: console: http://127\.0\.0\.1:[0-9]+/console$'
expect 'driver +fetched its configuration \(8 cameras\)'
# The initial pass: online, offline (channel OFF) and offline (unknown to the media server).
expect 'camera +cam-01 .*ONLINE +\(point state=1 on data/demo/cam-01\)'
expect 'camera +cam-04 .*offline +\(point state=0 on data/demo/cam-04\)'
expect 'camera +cam-07 .*offline +\(point state=0 on data/demo/cam-07\)'
# The stored attribute that disagreed with the media server is corrected, and only that one.
expect 'attribute +cam-06 .*custom\.deviceState "0" -> "1"'
if grep -E 'attribute +cam-0[1234578] ' "$DEMO_OUT"; then fail "unexpected attribute update"; fi
expect 'PTZ +cam-02 .*move up, speed 5 +\[ptzcmd=a50f01087d7d00b7\]'
expect 'media +cam-05 .*channel OFF at the media server'
expect '^demo: 75 s passed$'
expect '^demo: stopped$'
check_nothing_left
echo "---- demo output ----"
cat "$DEMO_OUT"
rm -f "$DEMO_OUT"
echo "demo end to end: passed"
