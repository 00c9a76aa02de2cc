#!/usr/bin/env bash
# scripts/demo end to end, non-interactively (--for): the port check of both media servers, the
# event lines a user sees (points, node attribute updates, PTZ commands to either media server,
# the flapping camera), the console's media-server columns and a clean stop that leaves nothing
# running. Usage: demo_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BUILD=$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd -P)
source "$ROOT/tests/demo/lib.sh"

command -v mosquitto_sub >/dev/null || skip "mosquitto_sub is not installed"
command -v curl >/dev/null || skip "curl is not installed"
media_ports_free || skip "port 8081 on ${MEDIA_HOSTS[*]} is taken by something else; the demo needs it"

# 1. A taken 8081 on either media server's address is reported clearly, with a non-zero status,
# before anything starts.
for host in "${MEDIA_HOSTS[@]}"; do
    "$PY" -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8081))
s.listen()
time.sleep(60)' "$host" &
    holder=$!
    trap 'kill $holder 2>/dev/null || true' EXIT
    for _ in $(seq 50); do port_free 8081 "$host" || break; sleep 0.1; done
    port_free 8081 "$host" && fail "could not take $host:8081 for the check"
    status=0
    out=$(bash "$ROOT/scripts/demo" --no-build --build-dir "$BUILD" --for 5 2>&1) || status=$?
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    trap - EXIT
    ((status != 0)) || fail "the demo started although $host:8081 was taken: $out"
    grep -q "port 8081 on $host is already in use" <<<"$out" ||
        fail "no clear message for a taken $host:8081: $out"
    echo "taken $host:8081: status $status, message: $(head -n1 <<<"$out")"
done

# 2. A bounded run with one PTZ command sent the way the platform sends it.
start_demo --for 75 --flap-every 20
# The run needs the camera table, loaded from the configuration the driver fetches.
wait_output 'camera +cam-02 ' 60
reply=$(curl -sS -X POST "http://127.0.0.1:$PLATFORM_PORT/_sim/send" -H 'Content-Type: application/json' \
    -d '{"action":"run","data":{"nodeId":"cam-02","serialNo":"demo-test-1","command":{"name":"jog up","ops":[{"action":"cameraUp","continue":false,"value":5}],"params":{}}}}')
grep -q '"code":200' <<<"$reply" || fail "run was not answered with code 200: $reply"
echo "run answered: $reply"
wait_output 'PTZ +cam-02 .*stop +\[ptzcmd=A50F0100000000B5\] at 127\.0\.0\.1:8081$' 20
# cam-08's model names the second media server: its command goes there, and only there.
reply=$(curl -sS -X POST "http://127.0.0.1:$PLATFORM_PORT/_sim/send" -H 'Content-Type: application/json' \
    -d '{"action":"run","data":{"nodeId":"cam-08","serialNo":"demo-test-2","command":{"name":"preset 2","ops":[{"action":"cameraPreset","value":2}],"params":{}}}}')
grep -q '"code":200' <<<"$reply" || fail "run on cam-08 was not answered with code 200: $reply"
wait_output 'PTZ +cam-08 .*call preset 2 +\[ptzcmd=a50f018200020039\] at 127\.0\.0\.2:8081$' 20
first=$(curl -sS http://127.0.0.1:8081/_sim/controls)
grep -q '"34020000001320000008"' <<<"$first" && fail "cam-08's command reached 127.0.0.1:8081: $first"
# The console names each camera's media server and the server of each control request.
cams=$(curl -sS "http://127.0.0.1:$PLATFORM_PORT/_sim/console/cameras")
"$PY" - "$cams" <<'PYEOF' || fail "console camera summary: $cams"
import json, sys
d = json.loads(sys.argv[1])
want = {"cam-0%d" % i: "127.0.0.1:8081" for i in range(1, 7)}
want.update({"cam-07": "127.0.0.2:8081", "cam-08": "127.0.0.2:8081"})
got = {c["id"]: c["sipHost"] for c in d["cameras"]}
assert got == want, got
assert d["mediaServers"] == ["127.0.0.1:8081", "127.0.0.2:8081"], d["mediaServers"]
PYEOF
controls=$(curl -sS "http://127.0.0.1:$PLATFORM_PORT/_sim/console/controls")
"$PY" - "$controls" <<'PYEOF' || fail "console control requests: $controls"
import json, sys
d = json.loads(sys.argv[1])
assert [s.get("error") for s in d["servers"]] == [None, None], d["servers"]
by = {(c["server"], c["id"]) for c in d["controls"]}
assert ("127.0.0.1:8081", "34020000001320000002") in by, by
assert ("127.0.0.2:8081", "34020000001320000008") in by, by
assert ("127.0.0.1:8081", "34020000001320000008") not in by, by
PYEOF
echo "console: cameras and control requests name their media servers"

# The metrics the demo turns on, and the console's health panel fed by them.
metrics_url=$(sed -n 's/^demo: metrics: \(http:[^ ]*\).*/\1/p' "$DEMO_OUT" | head -n1)
[[ -n $metrics_url ]] || fail "the demo did not print the metrics' address"
metrics=$(curl -sS "$metrics_url") || fail "no metrics at $metrics_url"
grep -qE '^gb28181_ptz_commands_total\{action="cameraUp",outcome="ok"\} [1-9]' <<<"$metrics" ||
    fail "the PTZ command is not in the metrics: $metrics"
health=$(curl -sS "http://127.0.0.1:$PLATFORM_PORT/_sim/console/health")
grep -qE '"controlConnected":1(\.0)?[,}]' <<<"$health" || fail "console health panel: $health"
"$PY" - "$health" <<'PYEOF' || fail "console health panel's media servers: $health"
import json, sys
d = json.loads(sys.argv[1])["mediaServers"]
assert sorted(d) == ["127.0.0.1:8081", "127.0.0.2:8081"], d
assert all(s["down"] == 0 and s["lastReadAgeSeconds"] is not None for s in d.values()), d
PYEOF
echo "health panel: $health"
# The driver's state records through the console: why each camera has its state. cam-08's
# recorder says "ONLINE", which the demo's state.onlineStatuses counts online.
# Each camera's record is written as its first check reports it: the four asked about are
# waited for (their point lines), then given a few seconds.
for cam in cam-01 cam-04 cam-07 cam-08; do wait_output "camera +$cam " 30; done
records_ok() {
    records=$(curl -sS "http://127.0.0.1:$PLATFORM_PORT/_sim/console/driver-cameras") || return 1
    "$PY" - "$records" <<'PYEOF'
import json, sys
d = {r["id"]: r for r in json.loads(sys.argv[1])}
want = {
    "cam-01": (1, "listed_online", "ON", "127.0.0.1:8081"),
    "cam-04": (0, "listed_other", "OFF", "127.0.0.1:8081"),
    "cam-07": (0, "not_listed", None, "127.0.0.2:8081"),
    "cam-08": (1, "listed_online", "ONLINE", "127.0.0.2:8081"),
}
for cid, (state, reason, status, server) in want.items():
    r = d[cid]
    assert (r["state"], r["reason"], r.get("status"), r["server"]) == (state, reason, status, server), r
    assert r["since"], r
assert d["cam-08"]["lastOnline"] and d["cam-04"]["lastOnline"] is None, d
assert len(d) == 8, sorted(d)
PYEOF
}
for try in $(seq 20); do
    records_ok 2>/dev/null && break
    ((try < 20)) || { records_ok || true; fail "console driver records: $records"; }
    sleep 0.5
done
echo "console: the driver's reasons (cam-08 listed \"ONLINE\": online)"

DEMO_STATUS=0
wait "$DEMO_PID" || DEMO_STATUS=$?
((DEMO_STATUS == 0)) || fail "the demo ended with status $DEMO_STATUS"

expect() {
    grep -qE -- "$1" "$DEMO_OUT" || fail "expected a line /$1/"
}
expect '^demo: console: http://127\.0\.0\.1:[0-9]+/console$'
expect '^demo: to take media server 127\.0\.0\.2:8081 down: kill -TERM -- -[0-9]+ '
expect 'driver +fetched its configuration \(8 cameras\)'
# The initial pass: online, offline (channel OFF) and offline (unknown to the media server).
expect 'camera +cam-01 .*ONLINE +\(point state=1 on data/demo/cam-01\)'
expect 'camera +cam-04 .*offline +\(point state=0 on data/demo/cam-04\)'
expect 'camera +cam-07 .*offline +\(point state=0 on data/demo/cam-07\)'
# cam-08 is online on the second media server, which the first does not list.
expect 'camera +cam-08 .*ONLINE +\(point state=1 on data/demo/cam-08\)'
# The stored attribute that disagreed with the media server is corrected, and only that one.
expect 'attribute +cam-06 .*custom\.deviceState "0" -> "1"'
if grep -E 'attribute +cam-0[1234578] ' "$DEMO_OUT"; then fail "unexpected attribute update"; fi
expect 'PTZ +cam-02 .*move up, speed 5 +\[ptzcmd=a50f01087d7d00b7\] at 127\.0\.0\.1:8081$'
expect 'media +cam-05 .*channel OFF at the media server'
expect '^demo: 75 s passed$'
expect '^demo: stopped$'
check_nothing_left
echo "---- demo output ----"
cat "$DEMO_OUT"
rm -f "$DEMO_OUT"
echo "demo end to end: passed"
