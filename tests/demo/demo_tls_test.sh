#!/usr/bin/env bash
# scripts/demo --tls: every link of the driver over TLS against the run's private CA (MQTT, the
# REST API and the control channel, both media servers over https), the same event lines as in
# the clear, a PTZ command through a media server's TLS front, and a clean stop.
# Usage: demo_tls_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BUILD=$(cd "${1:?usage: demo_tls_test.sh BUILD_DIR}" && pwd -P)
source "$ROOT/tests/demo/lib.sh"

command -v mosquitto_sub >/dev/null || skip "mosquitto_sub is not installed"
command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
media_ports_free || skip "port 8081 on ${MEDIA_HOSTS[*]} is taken by something else; the demo needs it"
for host in "${MEDIA_HOSTS[@]}"; do
    port_free 8443 "$host" || skip "port 8443 on $host is taken; the demo's --tls needs it"
done

start_demo --tls --for 45 --flap-every 15
wait_output '^demo: TLS: the driver reaches mosquitto at 127\.0\.0\.1:[0-9]+' 10
mqtt_tls_port=$(sed -n 's/^demo: TLS: the driver reaches mosquitto at 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$DEMO_OUT")
wait_output 'camera +cam-08 .*ONLINE +\(point state=1 on data/demo/cam-08\)' 60
wait_output 'camera +cam-04 .*offline +\(point state=0 on data/demo/cam-04\)' 10
wait_output 'attribute +cam-06 .*custom\.deviceState "0" -> "1"' 20

# A command as the platform sends it, over wss to the driver and https to the media server.
reply=$(curl -sS -X POST "http://127.0.0.1:$PLATFORM_PORT/_sim/send" -H 'Content-Type: application/json' \
    -d '{"action":"run","data":{"nodeId":"cam-08","serialNo":"demo-tls-1","command":{"name":"preset 2","ops":[{"action":"cameraPreset","value":2}],"params":{}}}}')
grep -q '"code":200' <<<"$reply" || fail "run on cam-08 was not answered with code 200: $reply"
wait_output 'PTZ +cam-08 .*call preset 2 +\[ptzcmd=a50f018200020039\] at 127\.0\.0\.2:8081$' 20

# The driver's side: the models name their media servers only as https://HOST:8443, so the
# states above were read over TLS; the MQTT connection is the TLS listener's; and no link
# failed or dropped (the control channel stays up past a 30 s idle time).
log=$DEMO_WORK/driver.log
grep -q '"sipHost": "https://127.0.0.2:8443"' "$DEMO_WORK/config-tls.json" || fail "the models do not name https media servers"
if grep -E 'TLS|SSL|读数据错误|stream truncated' "$log"; then fail "a TLS link failed or dropped"; fi
grep -qE "New connection from .* on port $mqtt_tls_port\\." "$DEMO_WORK/brokers/mosquitto/mosquitto.log" ||
    fail "no connection on mosquitto's TLS listener: $(cat "$DEMO_WORK/brokers/mosquitto/mosquitto.log")"
echo "driver: media servers over https, MQTT on the TLS listener, no link dropped"

DEMO_STATUS=0
wait "$DEMO_PID" || DEMO_STATUS=$?
((DEMO_STATUS == 0)) || fail "the demo ended with status $DEMO_STATUS"
grep -qE '^demo: stopped$' "$DEMO_OUT" || fail "no clean stop"
check_nothing_left
rm -f "$DEMO_OUT"
echo "demo over TLS: passed"
