#!/usr/bin/env bash
# Private message brokers on loopback for the tests and the demo, as plain background processes
# with their own data folders (no systemd, no system-wide state).
#
#   brokers.sh start-mosquitto DIR PORT [TLS_PORT CA CERT KEY]
#                                         mosquitto on 127.0.0.1:PORT, anonymous access; with
#                                         TLS_PORT also a TLS listener on 127.0.0.1:TLS_PORT
#                                         (server certificate CERT and KEY) that requires a
#                                         client certificate from CA
#   brokers.sh start-rabbit DIR PORT [MQTT_PORT]
#                                         RabbitMQ on 127.0.0.1:PORT (distribution PORT+1,
#                                         epmd PORT+2), user guest/guest, vhost "/", topic
#                                         exchanges "data", "driverEvent", "driverRunLog";
#                                         with MQTT_PORT also its MQTT plugin on
#                                         127.0.0.1:MQTT_PORT (a client that sends no user
#                                         name logs in as guest; messages go through amq.topic);
#                                         GB_RABBIT_EXTRA_CONF: more rabbitmq.conf lines
#   brokers.sh stop DIR                   stops everything started under DIR (epmd included)
#   brokers.sh free-port [COUNT]          prints a loopback TCP port P with P..P+COUNT-1 free
#
# Every start waits until the broker answers, with a deadline; on failure it prints the broker's
# log and exits non-zero. Only processes recorded under DIR are ever stopped, by their PIDs.
set -euo pipefail

RABBIT_BIN=/usr/lib/rabbitmq/bin
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3

die() {
    echo "brokers: $*" >&2
    exit 1
}

free_port() {
    local count=${1:-1}
    "$PY" - "$count" <<'EOF'
import socket, sys
count = int(sys.argv[1])
for _ in range(200):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    base = s.getsockname()[1]
    held = [s]
    ok = base + count - 1 <= 65535
    for p in range(base + 1, base + count):
        if not ok:
            break
        t = socket.socket()
        try:
            t.bind(("127.0.0.1", p))
            held.append(t)
        except OSError:
            ok = False
            t.close()
    for h in held:
        h.close()
    if ok:
        print(base)
        sys.exit(0)
sys.exit("no free port range found")
EOF
}

# Waits until "$@" succeeds or SECONDS pass; the pid file argument lets it stop early when the
# process has died.
wait_until() {
    local seconds=$1 pidfile=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if [[ -n $pidfile && -f $pidfile ]] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
            return 1
        fi
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# True when process $1 mentions $2 in its command line or environment: a PID from a stale pid
# file may belong to some other process by now.
ours() {
    local pid=$1 marker=$2 text
    # Read first: grep -q leaving a pipe early would fail the pipeline under pipefail.
    text=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline"; tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ") || true
    grep -qF -- "$marker" <<<"$text"
}

# PIDs of the processes whose environment holds the entry $1 exactly.
pids_with_env() {
    local f
    for f in $(grep -zlxF -- "$1" /proc/[0-9]*/environ 2>/dev/null); do
        f=${f#/proc/}
        echo "${f%/environ}"
    done
}

# Ends one process of ours by PID: TERM, then KILL after a grace period.
end_pid() {
    local pid=$1 grace=$2 marker=$3
    [[ -n $pid ]] || return 0
    kill -0 "$pid" 2>/dev/null || return 0
    ours "$pid" "$marker" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + grace))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    # Reap it if it is our child; otherwise wait until it is gone.
    wait "$pid" 2>/dev/null || true
}

# Ends a process and every descendant of it (children first are collected, then all ended).
end_tree() {
    local pid=$1 grace=$2 marker=$3
    [[ -n $pid ]] || return 0
    local all=("$pid") i=0 kid
    while ((i < ${#all[@]})); do
        for kid in $(ps -o pid= --ppid "${all[i]}" 2>/dev/null); do all+=("$kid"); done
        i=$((i + 1))
    done
    for ((i = ${#all[@]} - 1; i >= 0; i--)); do end_pid "${all[i]}" "$grace" "$marker"; done
}

start_mosquitto() {
    local dir=$1 port=$2 tls_port=${3:-}
    local d=$dir/mosquitto
    mkdir -p "$d"
    d=$(cd "$d" && pwd -P)
    cat >"$d/mosquitto.conf" <<EOF
allow_anonymous true
persistence false
user $(id -un)
listener $port 127.0.0.1
EOF
    if [[ -n $tls_port ]]; then
        cat >>"$d/mosquitto.conf" <<EOF
listener $tls_port 127.0.0.1
cafile $4
certfile $5
keyfile $6
require_certificate true
EOF
    fi
    local bin=/usr/sbin/mosquitto
    [[ -x $bin ]] || bin=mosquitto
    "$bin" -c "$d/mosquitto.conf" >"$d/mosquitto.log" 2>&1 </dev/null &
    echo $! >"$d/pid"
    if ! wait_until 15 "$d/pid" mosquitto_pub -h 127.0.0.1 -p "$port" -t ping -m x; then
        cat "$d/mosquitto.log" >&2 || true
        die "mosquitto did not come up on port $port"
    fi
    echo "$port" >"$d/port"
}

# The environment of one private RabbitMQ node under $1 with node port $2.
rabbit_env() {
    local d=$1 port=$2
    export HOME=$d
    export RABBITMQ_NODENAME=rabbit@localhost
    export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$port
    export RABBITMQ_DIST_PORT=$((port + 1))
    export ERL_EPMD_PORT=$((port + 2))
    export ERL_EPMD_ADDRESS=127.0.0.1
    export RABBITMQ_MNESIA_BASE=$d/mnesia
    export RABBITMQ_LOG_BASE=$d/log
    export RABBITMQ_PID_FILE=$d/rabbit.pid
    export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins
    export RABBITMQ_CONFIG_FILE=$d/rabbitmq
    # Without these the distribution ports listen on every address.
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

start_rabbit() {
    local dir=$1 port=$2 mqtt_port=${3:-}
    local d=$dir/rabbit
    mkdir -p "$d"
    d=$(cd "$d" && pwd -P)
    echo "$port" >"$d/port"
    if [[ -n $mqtt_port ]]; then
        echo "[rabbitmq_mqtt]." >"$d/enabled_plugins"
    else
        echo "[]." >"$d/enabled_plugins"
    fi
    # Loaded while the node boots (the CLI costs seconds per call on a busy machine). A node
    # that loads definitions seeds no default user or vhost, so they are part of the file: the
    # hash is RabbitMQ's salted SHA-256 of "guest" (base64 of salt + sha256(salt + password)).
    cat >"$d/definitions.json" <<'EOF'
{"users": [{"name": "guest", "password_hash": "jyoRXLbaw0bTHkngyY74YN4cJBs5Vsl17xhx9owkj1Sp0M2m",
            "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ["administrator"]}],
 "vhosts": [{"name": "/"}],
 "permissions": [{"user": "guest", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}],
 "exchanges": [
  {"name": "data", "vhost": "/", "type": "topic", "durable": false, "auto_delete": false, "internal": false, "arguments": {}},
  {"name": "driverEvent", "vhost": "/", "type": "topic", "durable": false, "auto_delete": false, "internal": false, "arguments": {}},
  {"name": "driverRunLog", "vhost": "/", "type": "topic", "durable": false, "auto_delete": false, "internal": false, "arguments": {}}
 ]}
EOF
    cat >"$d/rabbitmq.conf" <<EOF
loopback_users = none
load_definitions = $d/definitions.json
EOF
    # More settings for the node, one per line (a TLS listener, for the benchmarks).
    if [[ -n ${GB_RABBIT_EXTRA_CONF:-} ]]; then printf '%s\n' "$GB_RABBIT_EXTRA_CONF" >>"$d/rabbitmq.conf"; fi
    if [[ -n $mqtt_port ]]; then
        cat >>"$d/rabbitmq.conf" <<EOF
mqtt.listeners.tcp.default = 127.0.0.1:$mqtt_port
mqtt.allow_anonymous = true
mqtt.default_user = guest
mqtt.default_pass = guest
mqtt.vhost = /
mqtt.exchange = amq.topic
EOF
    fi
    (
        rabbit_env "$d" "$port"
        # Our own epmd, so that its PID is known and stop can end it.
        epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" >"$d/epmd.log" 2>&1 </dev/null &
        echo $! >"$d/epmd.pid"
        wait_until 10 "$d/epmd.pid" epmd -port "$ERL_EPMD_PORT" -names ||
            die "epmd did not come up on port $ERL_EPMD_PORT"

        "$RABBIT_BIN/rabbitmq-server" >"$d/server.log" 2>&1 </dev/null &
        echo $! >"$d/server.pid"
        # The definitions are imported before the listener opens; a publish to each exchange as
        # guest proves the user, the vhost and the exchanges.
        if ! wait_until 120 "$d/server.pid" rabbit_ready "$port" "$mqtt_port"; then
            tail -n 50 "$d/server.log" "$RABBITMQ_LOG_BASE/$RABBITMQ_NODENAME.log" >&2 || true
            die "rabbitmq did not come up on port $port"
        fi
    )
}

rabbit_ready() {
    local port=$1 mqtt_port=${2:-} ex
    for ex in data driverEvent driverRunLog; do
        amqp-publish --server=127.0.0.1 --port="$port" --username=guest --password=guest \
            --exchange="$ex" --routing-key=ready --body=x || return 1
    done
    # The plugin's listener opens after the node's own; an anonymous publish proves it.
    [[ -z $mqtt_port ]] || mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -V mqttv311 -t ready -m x
}

stop_rabbit() {
    local d=$1/rabbit
    [[ -d $d ]] || return 0
    d=$(cd "$d" && pwd -P)
    local port
    port=$(cat "$d/port" 2>/dev/null) || port=""
    # The node shuts down cleanly on SIGTERM, without booting a CLI node first.
    end_pid "$(cat "$d/rabbit.pid" 2>/dev/null || true)" 30 "$d"
    # Whatever is left of the server (a node still booting has no pid file yet).
    end_tree "$(cat "$d/server.pid" 2>/dev/null || true)" 5 "$d"
    end_pid "$(cat "$d/epmd.pid" 2>/dev/null || true)" 5 "$d"
    # Anything of this node still left, such as a node stopped while it was booting (before
    # its pid file existed): every process of it carries HOME=$d in its environment.
    local pid
    for pid in $(pids_with_env "HOME=$d"); do end_pid "$pid" 5 "$d"; done
    # An epmd the VM may have started on our port despite ours.
    if [[ -n $port ]]; then
        for pid in $(pids_with_env "ERL_EPMD_PORT=$((port + 2))"); do
            if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == epmd ]]; then end_pid "$pid" 5 "ERL_EPMD_PORT"; fi
        done
    fi
    rm -f "$d/server.pid" "$d/epmd.pid"
}

stop_mosquitto() {
    local d=$1/mosquitto
    [[ -f $d/pid ]] || return 0
    d=$(cd "$d" && pwd -P)
    end_pid "$(cat "$d/pid")" 5 "$d/mosquitto.conf"
    rm -f "$d/pid"
}

case ${1:-} in
start-mosquitto)
    [[ $# -eq 3 || $# -eq 7 ]] || die "usage: $0 start-mosquitto DIR PORT [TLS_PORT CA CERT KEY]"
    start_mosquitto "$2" "$3" "${@:4}"
    ;;
start-rabbit)
    [[ $# -eq 3 || $# -eq 4 ]] || die "usage: $0 start-rabbit DIR PORT [MQTT_PORT]"
    start_rabbit "$2" "$3" "${4:-}"
    ;;
stop)
    [[ $# -eq 2 ]] || die "usage: $0 stop DIR"
    stop_mosquitto "$2"
    stop_rabbit "$2"
    ;;
free-port)
    free_port "${2:-1}"
    ;;
*)
    die "usage: $0 start-mosquitto DIR PORT [TLS_PORT CA CERT KEY] | start-rabbit DIR PORT [MQTT_PORT] | stop DIR | free-port [COUNT]"
    ;;
esac
