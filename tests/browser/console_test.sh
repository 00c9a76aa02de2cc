#!/usr/bin/env bash
# The console in headless Chromium against the running demo. Installs what it needs when it
# can (Debian's chromium, playwright-core through npm ci) and skips (status 77) when it cannot.
# The page test stops the demo's second media server on the way (its process group, as the
# demo's help says): the demo goes on, and the driver logs the outage once.
# Usage: console_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
BUILD=$(cd "${1:?usage: console_test.sh BUILD_DIR}" && pwd -P)
source "$ROOT/tests/demo/lib.sh"

CHROMIUM=/usr/bin/chromium
if [[ ! -x $CHROMIUM ]]; then
    # Large, so it is installed for this test only, not by scripts/deps.
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        echo "installing chromium (Debian package) for the browser test"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 ||
            { apt-get update -qq >/dev/null 2>&1 &&
              apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1; } || true
    fi
    [[ -x $CHROMIUM ]] || skip "chromium is not installed and could not be installed"
fi
# Chinese camera names in the screenshot need a CJK font; the test itself does not.
if [[ $(id -u) -eq 0 ]] && ! fc-list 2>/dev/null | grep -qiE 'wqy|noto.*cjk'; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        fonts-wqy-zenhei >/dev/null 2>&1 || true
fi
command -v node >/dev/null && command -v npm >/dev/null || skip "node/npm are not installed"
major=$(node -p 'process.versions.node.split(".")[0]')
((major >= 20)) || skip "playwright-core needs node 20 or later (found $(node --version))"
command -v mosquitto_sub >/dev/null || skip "mosquitto_sub is not installed"
media_ports_free || skip "port 8081 on ${MEDIA_HOSTS[*]} is taken by something else; the demo needs it"

# playwright-core from the lock file, installed in the build tree (the source tree stays clean).
WORKDIR=$BUILD/browser-test
mkdir -p "$WORKDIR"
cp "$ROOT/tests/browser/package.json" "$ROOT/tests/browser/package-lock.json" \
    "$ROOT/tests/browser/console_test.mjs" "$WORKDIR/"
if ! (cd "$WORKDIR" && npm ci --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
    cat "$WORKDIR/npm-ci.log" || true
    skip "npm ci could not install playwright-core"
fi

start_demo --for 500 --flap-every 100000   # below the ctest limit; no flapping: the test flips cam-01
wait_output 'camera +cam-01 ' 60           # the driver has its configuration

MEDIA2_GROUP=$(sed -n 's/.*media-server-sim-2=\([0-9]*\).*/\1/p' <<<"$DEMO_GROUPS")
[[ -n $MEDIA2_GROUP ]] || fail "no process group of media-server-sim-2 in: $DEMO_GROUPS"
grep -qE -- "^demo: to take media server 127\.0\.0\.2:8081 down: kill -TERM -- -$MEDIA2_GROUP " "$DEMO_OUT" ||
    fail "the demo did not print how to stop its second media server"

status=0
(cd "$WORKDIR" && node console_test.mjs "$CONSOLE_URL" "$WORKDIR/console.png" "$MEDIA2_GROUP") ||
    status=$?
if ((status == 0)); then
    # Read before the stop removes the working folder.
    grep -q '媒体服务器\[127\.0\.0\.2:8081\]已连续3次读取失败' "$DEMO_WORK/driver.log" ||
        fail "the driver did not log the outage of 127.0.0.2:8081"
    grep -qE '^demo: media-server-sim-2 ended with status 0; the demo goes on' "$DEMO_OUT" ||
        fail "the demo did not tell that media-server-sim-2 ended"
fi

stop_demo
((DEMO_STATUS == 130)) || fail "the demo ended with status $DEMO_STATUS on Ctrl+C (expected 130)"
grep -q '^demo: stopped$' "$DEMO_OUT" || fail "the demo did not report its stop"
check_nothing_left
echo "---- demo output ----"
cat "$DEMO_OUT"
rm -f "$DEMO_OUT"
((status == 0)) || { echo "console test failed (screenshot: $WORKDIR/console-failed.png)"; exit 1; }
echo "console in the browser: passed (screenshot: $WORKDIR/console.png)"
