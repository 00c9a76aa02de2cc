#!/usr/bin/env bash
# The package installed in a Debian root of its own and run by that root's own systemd, booted
# with systemd-nspawn: the locked-down unit must still do everything the driver does. The
# container shares a network namespace that this test makes (so nothing of the machine's own
# network is seen or used), where it also runs the platform simulator, the media-server
# simulator on 127.0.0.1:8081 and its own mosquitto. It checks readiness (READY=1), a metrics
# scrape, the secret of the credential reaching the platform, a node update over REST, a PTZ
# request over the control channel to the media server, the watchdog pings, a restart after the
# MQTT connection is lost, a clean stop, and that the journal holds no refusal of the sandbox.
# The one change to the unit as shipped is a drop-in with a shorter WatchdogSec. Then an
# instance of the template unit, a second driver with its own folder, metrics port and
# credential, whose stop is held past the driver's own 30 s limit: the driver's line and its
# status 1 must come before systemd's stop limit. Last, two instances of one driver id elected
# through an etcd: the second is ready as a standby (STATUS=standby) and leads once the first
# stops.
#
# The root (mmdebstrap, minbase with systemd and the package's dependencies, from Debian's
# packages) is kept in BUILD_DIR/package-root between runs; a new one is made only when the
# dependencies change. Never boots a service manager anywhere but inside that root.
#
#   boot_test.sh BUILD_DIR
# Needs root, systemd-nspawn, mmdebstrap (and Debian's packages for the first run), unshare, ip,
# mosquitto, curl, etcd; skips (77) saying what is missing.
set -euo pipefail

skip() {
    echo "boot_test: skipped: $*"
    exit 77
}
fail() {
    echo "boot_test: $*" >&2
    exit 1
}

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Bounded wait: until_ok SECONDS COMMAND...
until_ok() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

# Outside: the package, the root and the install, which need the machine's network (Debian's
# packages); then the rest in a network namespace of the test's own.
if [[ ${2:-} != --inside ]]; then
    ((EUID == 0)) || skip "needs root (systemd-nspawn, a network namespace)"
    for tool in systemd-nspawn mmdebstrap unshare nsenter ip mosquitto curl cpack dpkg-deb etcd; do
        command -v "$tool" >/dev/null || skip "$tool missing (scripts/deps installs it)"
    done
    unshare --net true 2>/dev/null || skip "cannot make a network namespace here"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/gb-boot.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    (cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
        cat "$tmp/cpack.log" >&2
        fail "cpack failed"
    }
    deb=$(ls "$tmp"/out/gb28181-driver_*.deb)

    # The root: Debian 12 with systemd, dbus and what the package depends on.
    deps=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[[:space:]]//g')
    include="systemd,systemd-sysv,dbus,$deps"
    key=$(echo "bookworm minbase $include" | sha256sum | cut -c1-16)
    root=$build/package-root/$key
    if [[ ! -f $root.done ]]; then
        rm -rf "$build/package-root"
        mkdir -p "$build/package-root"
        start=$SECONDS
        if ! mmdebstrap --quiet --variant=minbase --include="$include" bookworm "$root" \
            >"$tmp/mmdebstrap.log" 2>&1; then
            tail -20 "$tmp/mmdebstrap.log" >&2
            rm -rf "$root"
            skip "mmdebstrap could not make a Debian root (are Debian's packages reachable?)"
        fi
        touch "$root.done"
        echo "boot_test: made the Debian root in $((SECONDS - start)) s"
    fi

    # The package as an operator installs it.
    cp "$deb" "$root/tmp/gb28181-driver.deb"
    chroot "$root" dpkg --force-confnew -i /tmp/gb28181-driver.deb >"$tmp/dpkg.log" 2>&1 || {
        cat "$tmp/dpkg.log" >&2
        fail "dpkg -i refused the package"
    }
    rm -f "$root/tmp/gb28181-driver.deb"
    status=0
    unshare --net -- bash "${BASH_SOURCE[0]}" "$build" --inside "$tmp" "$root" \
        "$(basename "$deb")" || status=$?
    exit "$status"
fi

tmp=$3 root=$4 deb=$5
ip link set lo up
nspawn=""
sims=()
cleanup() {
    local status=$?
    if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
        # The first SIGTERM asks the container's systemd to power off, the second ends it.
        kill -TERM "$nspawn" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$source_dir/scripts/brokers.sh" stop "$tmp" >/dev/null 2>&1 || true
    if ((status != 0)) && [[ -f $tmp/console.log ]]; then
        echo "--- the container's console:" >&2
        tail -40 "$tmp/console.log" >&2
    fi
    exit "$status"
}
trap cleanup EXIT

mqtt_port=$(bash "$source_dir/scripts/brokers.sh" free-port)
bash "$source_dir/scripts/brokers.sh" start-mosquitto "$tmp" "$mqtt_port" >/dev/null
metrics_port=$(bash "$source_dir/scripts/brokers.sh" free-port)

# The media server lists one camera online; the platform has it in one model, stored offline.
device=34020000001320000001 channel=34020000001310000001
cat >"$tmp/list.json" <<EOF
[{"ID":"$device","Name":"NVR","Status":"ON","RegisterTime":"2022-09-29T10:00:00+08:00",
  "Channels":[{"DeviceID":"$channel","ParentID":"$device","Name":"cam","Status":"ON"}]}]
EOF
sims_dir=$build/tools
"$sims_dir/media_server_sim/media-server-sim" --port 8081 --list "$tmp/list.json" \
    >"$tmp/media.log" 2>&1 &
sims+=($!)
"$sims_dir/platform_sim/platform-sim" --port 0 >"$tmp/platform.log" 2>&1 &
sims+=($!)
until_ok 10 grep -q "listening 127.0.0.1:" "$tmp/platform.log" || fail "platform-sim did not start"
until_ok 10 grep -q "listening 127.0.0.1:8081" "$tmp/media.log" || fail "media-server-sim did not start"
platform_port=$(sed -n 's/.*listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/platform.log" | head -1)
platform=http://127.0.0.1:$platform_port
curl -fsS -X POST "$platform/_sim/config" --data-binary @- >/dev/null <<EOF
[{"id":"m-dome","name":"dome","device":{"tags":[{"id":"state","name":"state"}],
  "settings":{"interval":1}},
  "devices":[{"id":"cam-1","device":{"settings":{"sipId":"$device","sipChannel":"$channel"}},
              "custom":{"deviceState":"0"}}]}]
EOF

cat >"$root/etc/gb28181-driver/etc/config.yaml" <<EOF
log:
  level: debug
host: 127.0.0.1
port: $platform_port
credentials:
  ak: guest
driver:
  id: gb-boot
  name: boot
mqtt:
  host: 127.0.0.1
  port: $mqtt_port
metrics:
  listen: 127.0.0.1:$metrics_port
EOF
# The REST secret arrives only through the credential (LoadCredential= and the wrapper); the
# platform sees it in the token request.
secret=sk-from-the-credential-$$
printf 'CREDENTIALS.SK=%s\n' "$secret" >"$root/etc/gb28181-driver/secrets.env"
# The one change to the unit as shipped: pings every 2 s instead of every 30 s, so that the
# test sees several soon.
mkdir -p "$root/etc/systemd/system/gb28181-driver.service.d"
printf '[Service]\nWatchdogSec=4\n' >"$root/etc/systemd/system/gb28181-driver.service.d/test.conf"
systemctl --root="$root" enable gb28181-driver.service >/dev/null 2>&1 || fail "systemctl enable"
rm -rf "$root/var/log/journal"/*

# The boot: the container shares this namespace's network, its own systemd starts the driver.
start=$SECONDS
systemd-nspawn --quiet --directory="$root" --boot --register=no --keep-unit \
    --machine="gb-boot-$$" --console=pipe </dev/null >"$tmp/console.log" 2>&1 &
nspawn=$!
leader=""
find_leader() {
    local p
    for p in $(pgrep -P "$nspawn"); do
        [[ $(cat "/proc/$p/comm" 2>/dev/null) == systemd ]] && leader=$p && return 0
    done
    return 1
}
until_ok 30 find_leader || fail "the container's systemd did not start"
find_leader
in_root() { nsenter --target "$leader" --all -- "$@"; }
until_ok 60 in_root systemctl is-system-running --wait || true
unit() { in_root systemctl show gb28181-driver.service -p "$1" --value; }
journal() { in_root journalctl --no-pager -o cat -u gb28181-driver.service; }
diagnose() {
    echo "--- systemctl status:" >&2
    in_root systemctl status --no-pager gb28181-driver.service >&2 || true
    echo "--- the driver's journal:" >&2
    journal | tail -60 >&2 || true
    fail "$*"
}

# Type=notify: active only once the driver sent READY=1.
active() { [[ $(unit ActiveState) == active ]]; }
until_ok 60 active || diagnose "the unit never became active"
echo "boot_test: the unit active (READY=1) $((SECONDS - start)) s after the boot began"
main_pid=$(unit MainPID)

# Metrics, the control channel and the REST API as the driver sees them.
scrape() { curl -fsS "http://127.0.0.1:$metrics_port/metrics"; }
# (Read whole before grep: grep -q leaving early would fail the pipe under pipefail.)
metric_is() {
    local m
    m=$(scrape) && grep -qx "$1" <<<"$m"
}
until_ok 30 metric_is "gb28181_control_channel_connected 1" ||
    diagnose "metrics: no open control channel"
until_ok 60 metric_is 'gb28181_cameras{model="dome",state="online"} 1' ||
    diagnose "metrics: the camera's state never counted"
# The process metrics read /proc/self, all that ProcSubset=pid leaves.
grep -Eq '^process_open_fds [1-9]' <<<"$(scrape)" || diagnose "metrics: no process_open_fds"

# The camera was stored offline: the driver sets it online through the REST API, with a token
# that it asks for with the secret.
until_ok 30 metric_is 'gb28181_node_updates_sent_total{transport="rest"} 1' ||
    diagnose "metrics: no node update through the REST API"
grep -q "appsecret=$secret" <<<"$(curl -fsS "$platform/_sim/requests")" ||
    diagnose "the platform never saw the secret of the credential"

# A PTZ request: platform → control channel → driver → media server.
answer=$(curl -fsS -X POST "$platform/_sim/send" --data-binary @- <<EOF
{"action":"run","requestId":"r-1","data":{"nodeId":"cam-1","serialNo":"sn-1",
 "command":{"name":"up","form":[{"name":"speed","type":"number"}],
            "ops":[{"action":"cameraUp","continue":false,"param":"speed"}],
            "params":{"speed":5}}}}
EOF
) || diagnose "the PTZ request failed"
grep -q '"code":200' <<<"$answer" || diagnose "the PTZ request was answered: $answer"
controls=$(curl -fsS "http://127.0.0.1:8081/_sim/controls")
grep -qi "a50f01087d7d00b7" <<<"$controls" || diagnose "the media server got no jog up: $controls"

# The watchdog: pings keep coming while the driver works.
pinged_since() { (($(unit WatchdogTimestampMonotonic) > $1)); }
first=$(unit WatchdogTimestampMonotonic)
until_ok 10 pinged_since "$first" || diagnose "no watchdog ping"

# The MQTT connection lost: the driver exits with 1 and systemd brings it back once the broker
# is there again.
bash "$source_dir/scripts/brokers.sh" stop "$tmp" >/dev/null
restarted() { (($(unit NRestarts) >= 1)); }
until_ok 30 restarted || diagnose "no restart after the MQTT loss"
bash "$source_dir/scripts/brokers.sh" start-mosquitto "$tmp" "$mqtt_port" >/dev/null
back() { active && [[ $(unit MainPID) != "$main_pid" ]]; }
until_ok 60 back ||
    diagnose "the driver did not come back after the MQTT loss"
grep -q "消息队列连接错误" <<<"$(journal)" || diagnose "the MQTT loss was not logged"

# A clean stop: the driver's own exit status 0, within the unit's stop limit.
in_root systemctl stop gb28181-driver.service
[[ $(unit Result) == success && $(unit ExecMainStatus) == 0 ]] ||
    diagnose "the stop was not clean: Result=$(unit Result) status=$(unit ExecMainStatus)"

# The sandbox refused nothing the driver did (files, sockets, system calls, the credential).
refusals=$(journal | grep -E -i "permission denied|operation not permitted|read-only file system|\
address family not supported|bad system call|cannot listen|status=2[0-9][0-9]/" || true)
[[ -z $refusals ]] || diagnose "the sandbox refused: $refusals"

# An instance whose folder lacks secrets.env is refused at once, as the guide says.
mkdir -p "$root/etc/gb28181-driver/bare/etc"
cp "$root/etc/gb28181-driver/etc/config.yaml" "$root/etc/gb28181-driver/bare/etc/"
in_root systemctl start gb28181-driver@bare.service 2>/dev/null &&
    diagnose "gb28181-driver@bare.service started without its secrets.env"
bare_status=$(in_root systemctl show gb28181-driver@bare.service -p ExecMainStatus --value)
in_root systemctl stop gb28181-driver@bare.service || true
[[ $bare_status == 243 ]] ||
    diagnose "gb28181-driver@bare.service without secrets.env: status $bare_status, not 243"

# The template unit: a second driver beside the first, set up as the guide says. The platform
# holds its node update, so its stop waits in the driver's Stop past the driver's own limit.
instance=gb28181-driver@b2.service
metrics2=$(bash "$source_dir/scripts/brokers.sh" free-port)
secret2=sk-of-b2-$$
mkdir -p "$root/etc/gb28181-driver/b2/etc"
sed -e "s/id: gb-boot/id: gb-boot-2/" -e "s/:$metrics_port$/:$metrics2/" \
    "$root/etc/gb28181-driver/etc/config.yaml" >"$root/etc/gb28181-driver/b2/etc/config.yaml"
install -m 0600 /dev/null "$root/etc/gb28181-driver/b2/secrets.env"
printf 'CREDENTIALS.SK=%s\n' "$secret2" >"$root/etc/gb28181-driver/b2/secrets.env"
patches() { curl -fsS "$platform/_sim/requests" | grep -o '"method": *"PATCH"' | wc -l; }
patches_before=$(patches)
curl -fsS -X POST "$platform/_sim/override" --data-binary \
    '{"method":"PATCH","path":"/core/node/cam-1","delayMs":600000}' >/dev/null
timeout 60 nsenter --target "$leader" --all -- systemctl start "$instance" ||
    diagnose "$instance did not start"
unit2() { in_root systemctl show "$instance" -p "$1" --value; }
metric2_is() {
    local m
    m=$(curl -fsS "http://127.0.0.1:$metrics2/metrics") && grep -qx "$1" <<<"$m"
}
until_ok 30 metric2_is "gb28181_control_channel_connected 1" ||
    diagnose "$instance: no open control channel on its own metrics port"
held() { (($(patches) > patches_before)); }
until_ok 60 held || diagnose "$instance: no node update reached the platform"
grep -q "appsecret=$secret2" <<<"$(curl -fsS "$platform/_sim/requests")" ||
    diagnose "$instance: the platform never saw the secret of its own credential"
stop_start=$SECONDS
timeout 120 nsenter --target "$leader" --all -- systemctl stop "$instance" || true
stop_took=$((SECONDS - stop_start))
journal2=$(in_root journalctl --no-pager -o cat -u "$instance")
grep -q "停止超时(30s),仍在等待驱动停止" <<<"$journal2" ||
    diagnose "$instance: the driver's stop limit never reached the journal (stop took $stop_took s)"
[[ $(unit2 Result) == exit-code && $(unit2 ExecMainStatus) == 1 ]] ||
    diagnose "$instance: not the driver's own exit 1: Result=$(unit2 Result)" \
        "status=$(unit2 ExecMainStatus) after $stop_took s"
echo "boot_test: $instance stopped by its own limit with status 1 after $stop_took s"

# Two instances for one driver id, elected through an etcd beside the platform (the machine's
# own etcd, in this namespace): the second stands by, ready to the service manager with the
# status "standby" and no control channel, until the first stops; then it leads.
ha_diagnose() {
    local u
    for u in ha1 ha2; do
        echo "--- the journal of gb28181-driver@$u.service:" >&2
        in_root journalctl --no-pager -o cat -u "gb28181-driver@$u.service" | tail -30 >&2 || true
    done
    fail "$*"
}
curl -fsS -X DELETE "$platform/_sim/override" >/dev/null
etcd_port=$(bash "$source_dir/scripts/brokers.sh" free-port 2)
etcd --name boot --data-dir "$tmp/etcd" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$((etcd_port + 1))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((etcd_port + 1))" \
    --initial-cluster "boot=http://127.0.0.1:$((etcd_port + 1))" >"$tmp/etcd.log" 2>&1 &
sims+=($!)
etcd_up() { curl -fsS -X POST "http://127.0.0.1:$etcd_port/v3/kv/range" -d '{"key":"AA=="}'; }
until_ok 30 etcd_up || ha_diagnose "etcd did not start: $(tail -5 "$tmp/etcd.log")"
declare -A ha_metrics
for s in ha1 ha2; do
    ha_metrics[$s]=$(bash "$source_dir/scripts/brokers.sh" free-port)
    mkdir -p "$root/etc/gb28181-driver/$s/etc"
    sed -e "s/id: gb-boot/id: gb-boot-ha/" -e "s/:$metrics_port$/:${ha_metrics[$s]}/" \
        "$root/etc/gb28181-driver/etc/config.yaml" >"$root/etc/gb28181-driver/$s/etc/config.yaml"
    printf 'etcd:\n  endpoints: http://127.0.0.1:%s\n  leaseSeconds: 4\n' "$etcd_port" \
        >>"$root/etc/gb28181-driver/$s/etc/config.yaml"
    install -m 0600 /dev/null "$root/etc/gb28181-driver/$s/secrets.env"
    printf 'CREDENTIALS.SK=%s\n' "$secret" >"$root/etc/gb28181-driver/$s/secrets.env"
done
ha() { in_root systemctl show "gb28181-driver@$1.service" -p "$2" --value; }
ha_metric_is() {
    local m
    m=$(curl -fsS "http://127.0.0.1:${ha_metrics[$1]}/metrics") && grep -qx "$2" <<<"$m"
}
timeout 60 nsenter --target "$leader" --all -- systemctl start gb28181-driver@ha1.service ||
    ha_diagnose "gb28181-driver@ha1.service did not start"
until_ok 30 ha_metric_is ha1 "gb28181_control_channel_connected 1" ||
    ha_diagnose "ha1: no control channel as the leader"
[[ $(ha ha1 StatusText) == leader ]] || ha_diagnose "ha1's status: $(ha ha1 StatusText)"
# systemctl start returns once the unit is ready: a standby is.
timeout 60 nsenter --target "$leader" --all -- systemctl start gb28181-driver@ha2.service ||
    ha_diagnose "gb28181-driver@ha2.service did not become ready as a standby"
[[ $(ha ha2 ActiveState) == active && $(ha ha2 StatusText) == standby ]] ||
    ha_diagnose "ha2: $(ha ha2 ActiveState), status '$(ha ha2 StatusText)', not an active standby"
until_ok 10 ha_metric_is ha2 "gb28181_election_leader 0" || ha_diagnose "ha2's metrics: no standby"
sleep 2  # a standby that acted would have dialled by now
ha_metric_is ha2 "gb28181_control_channel_connected 1" && ha_diagnose "ha2 dialled as a standby"
in_root systemctl stop gb28181-driver@ha1.service
[[ $(ha ha1 Result) == success ]] || ha_diagnose "ha1's stop: $(ha ha1 Result)"
ha2_leads() { [[ $(ha ha2 StatusText) == leader ]] && ha_metric_is ha2 "gb28181_control_channel_connected 1"; }
until_ok 30 ha2_leads || ha_diagnose "ha2 did not lead after ha1 stopped: status '$(ha ha2 StatusText)'"
in_root systemctl stop gb28181-driver@ha2.service
[[ $(ha ha2 Result) == success ]] || ha_diagnose "ha2's stop: $(ha ha2 Result)"
echo "boot_test: standby: ha2 ready as a standby under systemd, led once ha1 stopped"

echo "boot_test: $deb ok in the container ($((SECONDS - start)) s from the boot)"
