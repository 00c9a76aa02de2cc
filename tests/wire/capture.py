#!/usr/bin/env python3
"""What the driver sends to its peers in one short, fixed scenario, normalised to text lines.

    capture.py BUILD_DIR BROKERS_SH [--driver PATH] [--simulators DIR] [--rabbit]
               [--out FILE] [--compare GOLDEN] [--keep]

Runs on loopback, every port picked free: a private mosquitto (BROKERS_SH), a recording MQTT
relay in front of it (this script), platform-sim (configuration, REST API, driver service) and
media-server-sim, then the driver (BUILD_DIR/gb28181-driver unless --driver) with a config.yaml
that sets only where its peers are and who it is: every optional setting keeps its default.

The scenario: the driver starts, fetches its configuration (five cameras in two models: listed
"ON", listed "OFF", not listed, listed "ON" but stored offline, listed "ONLINE" but stored
online) and runs its first check; then, through the control channel, one jog up ("run",
cameraUp), one preset call, one extended control (focus) and "schema", each answered; then a
"reload" of a configuration in which one camera names another, listed channel; then SIGTERM,
and the driver's exit.

Captured: every MQTT packet the driver sends (CONNECT fields, SUBSCRIBE, PUBLISH topic, QoS,
retain and payload, DISCONNECT), every request platform-sim records (method, path, query, the
headers the driver chooses, body), every message the driver writes on the control channel, and
every request the media server receives (method, target, headers). What varies from run to run
is replaced by a placeholder (times, ports, the random service id, the WebSocket key, the MQTT
client id the library makes up, packet ids) and what arrives in no fixed order (the cameras'
checks run side by side) is sorted within its phase: start-up and first check, control
requests, reload, stop. How often the media server's list is read is a matter of timing: each
distinct list request is shown once.

--rabbit: the same with driver.sendMethod "rabbit": the points go over AMQP to a private
RabbitMQ, through a recording AMQP relay (methods, and each message's properties and body;
heartbeats left out), every other setting still at its default.

GB_WIRE_MQTT_PORT, GB_WIRE_AMQP_PORT: the ports of the private brokers (default: free ones; the
RabbitMQ node takes that port and the next two).

Exit status 0 with the capture printed (or written to --out); 1 when the scenario could not run
(the reason and the driver's last lines on standard error) or, with --compare, when the capture
differs from the golden file (a unified diff on standard output); 77 when mosquitto is not
installed (or, with --rabbit, RabbitMQ).
"""

import argparse
import difflib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
DRIVER_ID = "gb-wire"

# Media-server ids of the cameras (20 digits each).
DEV = "34020000001110000001"


def chan(n):
    return "3402000000132000000%d" % n


# node id, channel, status listed by the media server (None: not listed), stored deviceState.
CAMERAS = [
    ("wire-cam-1", chan(1), "ON", "1"),
    ("wire-cam-2", chan(2), "OFF", "0"),
    ("wire-cam-3", chan(3), None, "0"),
    ("wire-cam-4", chan(4), "ON", "0"),  # stored offline: a node update goes out
    ("wire-cam-5", chan(5), "ONLINE", "1"),  # not "ON": offline by default, an update goes out
]
EXTRA_CHANNEL = chan(6)  # listed "ON", named by no camera until the reload
MODELS = [("wire-model-a", "摄像头A", CAMERAS[:3]), ("wire-model-b", "摄像头B", CAMERAS[3:])]
# The configuration of the reload: wire-cam-3 names the extra channel instead.
RELOADED = {"wire-cam-3": EXTRA_CHANNEL}

JOG_UP = {
    "nodeId": "wire-cam-1", "serialNo": "wire-sn-1",
    "command": {"name": "上",
                "form": [{"name": "speed", "type": "number"}],
                "ops": [{"action": "cameraUp", "continue": False, "param": "speed"}],
                "params": {"speed": 5}}}
# Focus is an extended control: without ptz.extended the driver refuses it, sending nothing.
FOCUS = {
    "nodeId": "wire-cam-1", "serialNo": "wire-sn-3",
    "command": {"name": "聚焦近", "ops": [{"action": "cameraFocusNear", "value": 5}],
                "params": {}}}
PRESET = {
    "nodeId": "wire-cam-4", "serialNo": "wire-sn-2",
    "command": {"name": "预置位2", "ops": [{"action": "cameraPreset", "value": 2}],
                "params": {}}}

# Every wait of the scenario is bounded by one of these.
START_LIMIT = 30
STEP_LIMIT = 20
QUIET = 1.5  # seconds without a new packet or request that end a phase
SLOW_FIRST_READ = 2  # seconds the media server holds its answer to the driver's first read

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Failed(Exception):
    pass


def wait_until(pred, limit, what):
    deadline = time.monotonic() + limit
    while True:
        if pred():
            return
        if time.monotonic() > deadline:
            raise Failed("no %s within %d s" % (what, limit))
        time.sleep(0.05)


def http(method, url, body=None, timeout=20):
    data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with OPENER.open(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


# ---- the MQTT relay ------------------------------------------------------------------------


def varint(buf, at):
    value, shift = 0, 0
    while True:
        if at >= len(buf):
            return None, at
        b = buf[at]
        at += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, at
        shift += 7
        if shift > 21:
            raise ValueError("remaining length over four bytes")


def mqtt_string(buf, at):
    n = int.from_bytes(buf[at:at + 2], "big")
    return bytes(buf[at + 2:at + 2 + n]), at + 2 + n


def shown(b):
    """Bytes as text where they are UTF-8, else as hex."""
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return "hex:" + b.hex()


def describe_packet(kind, flags, body):
    """One MQTT control packet from the client, as a text line (PINGREQ: None: timing)."""
    names = {1: "CONNECT", 3: "PUBLISH", 4: "PUBACK", 5: "PUBREC", 6: "PUBREL", 7: "PUBCOMP",
             8: "SUBSCRIBE", 10: "UNSUBSCRIBE", 12: "PINGREQ", 14: "DISCONNECT", 15: "AUTH"}
    name = names.get(kind, "TYPE%d" % kind)
    if kind == 12:
        return None
    if kind == 1:
        proto, at = mqtt_string(body, 0)
        level, cflags = body[at], body[at + 1]
        keepalive = int.from_bytes(body[at + 2:at + 4], "big")
        at += 4
        props = ""
        if level == 5:
            n, at2 = varint(body, at)
            props = " properties=" + bytes(body[at2:at2 + n]).hex()
            at = at2 + n
        client, at = mqtt_string(body, at)
        out = ["protocol=%s/%d" % (shown(proto), level), "flags=0x%02x" % cflags,
               "keepalive=%d" % keepalive + props]
        cid = shown(client)
        # libmosquitto makes up a random id when the program gives none.
        if re.fullmatch(r"auto-[0-9A-Fa-f-]+", cid):
            cid = "auto-<random>"
        out.append("clientId=" + json.dumps(cid, ensure_ascii=False))
        if cflags & 0x04:
            if level == 5:
                n, at = varint(body, at)
                out.append("willProperties=" + bytes(body[at:at + n]).hex())
                at += n
            wt, at = mqtt_string(body, at)
            wp, at = mqtt_string(body, at)
            out.append("will=%s %s qos=%d retain=%d" % (shown(wt), shown(wp), (cflags >> 3) & 3,
                                                        (cflags >> 5) & 1))
        if cflags & 0x80:
            user, at = mqtt_string(body, at)
            out.append("username=" + json.dumps(shown(user), ensure_ascii=False))
        if cflags & 0x40:
            pw, at = mqtt_string(body, at)
            # Compared, not shown.
            out.append("password=<%d bytes sha256:%s>" % (len(pw),
                                                          hashlib.sha256(pw).hexdigest()[:16]))
        return name + " " + " ".join(out)
    if kind == 3:
        qos, at = (flags >> 1) & 3, 0
        topic, at = mqtt_string(body, at)
        if qos:
            at += 2  # packet id: the library's counter
        return "%s %s qos=%d retain=%d dup=%d %s" % (name, shown(topic), qos, flags & 1,
                                                     (flags >> 3) & 1, shown(bytes(body[at:])))
    if kind in (8, 10):
        at, topics = 2, []
        while at < len(body):
            t, at = mqtt_string(body, at)
            if kind == 8:
                topics.append("%s qos=%d" % (shown(t), body[at]))
                at += 1
            else:
                topics.append(shown(t))
        return name + " " + ", ".join(topics)
    if kind in (4, 5, 6, 7):
        return name  # the packet id is the broker's choice
    return name + (" " + bytes(body).hex() if body else "")


class MqttParser:
    """The client's side of one MQTT connection, as text lines."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 2:
            n, at = varint(self.buf, 1)
            if n is None or len(self.buf) < at + n:
                break
            line = describe_packet(self.buf[0] >> 4, self.buf[0] & 0x0F, self.buf[at:at + n])
            del self.buf[:at + n]
            if line is not None:
                out.append(line)
        return out


class Relay:
    """Listens on a free loopback port, forwards every connection to the broker and records
    what the client sends, parsed by a new `parser()` per connection, as (phase, connection,
    line) in arrival order."""

    def __init__(self, broker_port, parser):
        self.broker_port = broker_port
        self.parser = parser
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.packets = []
        self.phase = "start"
        self.connections = 0
        self.open = 0
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return  # closed
            try:
                broker = socket.create_connection(("127.0.0.1", self.broker_port), timeout=10)
            except OSError as e:
                with self.lock:
                    self.packets.append((self.phase, 0, "relay: broker: %s" % e))
                client.close()
                continue
            broker.settimeout(None)
            with self.lock:
                self.connections += 1
                self.open += 1
                conn = self.connections
            for t in (threading.Thread(target=self._client_side, args=(client, broker, conn)),
                      threading.Thread(target=self._pump, args=(broker, client))):
                t.daemon = True
                t.start()
                self.threads.append(t)

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _client_side(self, client, broker, conn):
        parser = self.parser()
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                broker.sendall(data)
                lines = parser.feed(data)
                with self.lock:
                    self.packets += [(self.phase, conn, line) for line in lines]
        except (OSError, ValueError, IndexError, struct.error) as e:
            with self.lock:
                self.packets.append((self.phase, conn, "relay: %s" % e))
        for s in (broker, client):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.lock:
            self.open -= 1
            self.packets.append((self.phase, conn, "connection closed"))

    def set_phase(self, phase):
        with self.lock:
            self.phase = phase

    def snapshot(self):
        with self.lock:
            return list(self.packets), self.open

    def close(self):
        self.sock.close()
        for t in self.threads:
            t.join(5)


# ---- the AMQP relay ------------------------------------------------------------------------

AMQP_METHODS = {
    (10, 11): "connection.start-ok", (10, 21): "connection.secure-ok",
    (10, 31): "connection.tune-ok", (10, 40): "connection.open", (10, 50): "connection.close",
    (10, 51): "connection.close-ok", (20, 10): "channel.open", (20, 20): "channel.flow",
    (20, 21): "channel.flow-ok", (20, 40): "channel.close", (20, 41): "channel.close-ok",
    (40, 10): "exchange.declare", (50, 10): "queue.declare", (50, 20): "queue.bind",
    (60, 40): "basic.publish", (60, 80): "basic.ack", (85, 10): "confirm.select",
}
BASIC_PROPERTIES = [  # (flag bit, name, kind), in the order they follow the flags
    (15, "content-type", "s"), (14, "content-encoding", "s"), (13, "headers", "F"),
    (12, "delivery-mode", "B"), (11, "priority", "B"), (10, "correlation-id", "s"),
    (9, "reply-to", "s"), (8, "expiration", "s"), (7, "message-id", "s"),
    (6, "timestamp", "T"), (5, "type", "s"), (4, "user-id", "s"), (3, "app-id", "s"),
    (2, "cluster-id", "s")]


def amqp_value(buf, at, kind):
    """One AMQP field value of the given type letter: (value, next offset)."""
    fixed = {"t": (1, "B"), "b": (1, "b"), "B": (1, "B"), "s": (2, "h"), "u": (2, "H"),
             "I": (4, "i"), "i": (4, "I"), "l": (8, "q"), "f": (4, "f"), "d": (8, "d"),
             "T": (8, "Q")}
    if kind in fixed:
        n, fmt = fixed[kind]
        v = struct.unpack(">" + fmt, bytes(buf[at:at + n]))[0]
        return (bool(v) if kind == "t" else v), at + n
    if kind in ("S", "x"):
        n = int.from_bytes(buf[at:at + 4], "big")
        return shown(bytes(buf[at + 4:at + 4 + n])), at + 4 + n
    if kind == "F":
        return amqp_table(buf, at)
    if kind == "A":
        n = int.from_bytes(buf[at:at + 4], "big")
        end, out, at = at + 4 + n, [], at + 4
        while at < end:
            v, at = amqp_value(buf, at + 1, chr(buf[at]))
            out.append(v)
        return out, end
    if kind == "D":
        return "decimal:" + bytes(buf[at:at + 5]).hex(), at + 5
    if kind == "V":
        return None, at
    raise ValueError("field type %r" % kind)


def amqp_table(buf, at):
    n = int.from_bytes(buf[at:at + 4], "big")
    end, out, at = at + 4 + n, {}, at + 4
    while at < end:
        name, at = buf[at + 1:at + 1 + buf[at]], at + 1 + buf[at]
        v, at = amqp_value(buf, at + 1, chr(buf[at]))
        out[shown(bytes(name))] = v
    return out, end


def shortstr(buf, at):
    return shown(bytes(buf[at + 1:at + 1 + buf[at]])), at + 1 + buf[at]


def describe_method(cls, meth, args):
    name = AMQP_METHODS.get((cls, meth), "method %d.%d" % (cls, meth))
    if (cls, meth) == (10, 11):
        props, at = amqp_table(args, 0)
        # The library's own version is the machine's, not the driver's choice.
        if "version" in props and props.get("product") == "rabbitmq-c":
            props["version"] = "<librabbitmq version>"
        mech, at = shortstr(args, at)
        n = int.from_bytes(args[at:at + 4], "big")
        response = bytes(args[at + 4:at + 4 + n])
        at += 4 + n
        locale, at = shortstr(args, at)
        return "%s client-properties=%s mechanism=%s response=<%d bytes sha256:%s> locale=%s" % (
            name, json.dumps(props, ensure_ascii=False, sort_keys=True), mech, len(response),
            hashlib.sha256(response).hexdigest()[:16], locale)
    if (cls, meth) == (10, 31):
        cmax, fmax, hb = struct.unpack(">HIH", bytes(args[:8]))
        return "%s channel-max=%d frame-max=%d heartbeat=%d" % (name, cmax, fmax, hb)
    if (cls, meth) == (10, 40):
        vhost, at = shortstr(args, 0)
        return "%s vhost=%s rest=%s" % (name, vhost, bytes(args[at:]).hex())
    if (cls, meth) == (60, 40):
        exchange, at = shortstr(args, 2)
        key, at = shortstr(args, at)
        return "%s exchange=%s routing-key=%s bits=0x%02x" % (name, exchange, key, args[at])
    if (cls, meth) in ((10, 50), (20, 40)):
        code = int.from_bytes(args[:2], "big")
        text, at = shortstr(args, 2)
        return "%s code=%d text=%s rest=%s" % (name, code, text, bytes(args[at:]).hex())
    return name + (" " + bytes(args).hex() if args else "")


def describe_properties(flags, buf):
    out, at = {}, 0
    for bit, name, kind in BASIC_PROPERTIES:
        if not flags & (1 << bit):
            continue
        if kind == "s":
            v, at = shortstr(buf, at)
        else:
            v, at = amqp_value(buf, at, kind)
        out[name] = "<time>" if kind == "T" else v
    return json.dumps(out, ensure_ascii=False)


class AmqpParser:
    """The client's side of one AMQP 0-9-1 connection, as text lines: methods, and each
    published message (its method, properties and body) as one line. Heartbeats are left out
    (timing)."""

    def __init__(self):
        self.buf = bytearray()
        self.header_seen = False
        self.content = {}  # channel -> [publish line, properties, body size, body]

    def feed(self, data):
        self.buf += data
        out = []
        if not self.header_seen:
            if len(self.buf) < 8:
                return out
            out.append("protocol-header " + bytes(self.buf[:8]).hex())
            del self.buf[:8]
            self.header_seen = True
        while len(self.buf) >= 7:
            kind, channel, size = struct.unpack(">BHI", bytes(self.buf[:7]))
            if len(self.buf) < 8 + size:
                break
            payload = self.buf[7:7 + size]
            if self.buf[7 + size] != 0xCE:
                raise ValueError("frame without its end octet")
            del self.buf[:8 + size]
            if kind == 1:
                cls, meth = struct.unpack(">HH", bytes(payload[:4]))
                line = describe_method(cls, meth, payload[4:])
                if (cls, meth) == (60, 40):
                    self.content[channel] = [line, "", 0, b""]
                else:
                    out.append("ch%d %s" % (channel, line))
            elif kind == 2 and channel in self.content:
                body_size, flags = struct.unpack(">QH", bytes(payload[4:14]))
                c = self.content[channel]
                c[1], c[2] = describe_properties(flags, payload[14:]), body_size
                if body_size == 0:
                    out.append("ch%d %s properties=%s body=" % (channel, c[0], c[1]))
                    del self.content[channel]
            elif kind == 3 and channel in self.content:
                c = self.content[channel]
                c[3] += bytes(payload)
                if len(c[3]) >= c[2]:
                    out.append("ch%d %s properties=%s body=%s" % (channel, c[0], c[1],
                                                                  shown(c[3])))
                    del self.content[channel]
            elif kind != 8:
                out.append("ch%d frame type %d %s" % (channel, kind, bytes(payload).hex()))
        return out


# ---- processes -----------------------------------------------------------------------------


class Proc:
    """A child whose standard output is kept (and scanned for its "listening" line)."""

    def __init__(self, cmd, log, **kw):
        self.log = log
        self.lines = []
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, **kw)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.log, "wb") as f:
            for line in self.p.stdout:
                f.write(line)
                f.flush()
                self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def listening_port(self):
        for _ in range(int(START_LIMIT / 0.05)):
            for line in list(self.lines):
                m = re.match(r"listening 127\.0\.0\.1:(\d+)$", line)
                if m:
                    return int(m.group(1))
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        raise Failed("%s printed no listening line: %s" % (self.p.args[0], self.lines[-5:]))

    def stop(self, sig=signal.SIGTERM, limit=10):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(limit)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)
        self.reader.join(5)
        return self.p.returncode


def config_document(sip_host, channels=None):
    doc = []
    for model_id, name, cams in MODELS:
        devices = [{"id": node,
                    "device": {"settings": {"sipId": DEV,
                                            "sipChannel": (channels or {}).get(node, ch)}},
                    "custom": {"deviceState": stored}} for node, ch, _, stored in cams]
        doc.append({"id": model_id, "name": name,
                    "device": {"tags": [{"id": "state", "name": "在线状态"}],
                               # 10 minutes: no periodic check within the scenario
                               "settings": {"interval": 10, "sipHost": sip_host}},
                    "devices": devices})
    return doc


def device_list():
    chans = [{"DeviceID": ch, "ParentID": DEV, "Name": "cam", "Status": status}
             for _, ch, status, _ in CAMERAS if status is not None]
    chans.append({"DeviceID": EXTRA_CHANNEL, "ParentID": DEV, "Name": "cam", "Status": "ON"})
    return [{"ID": DEV, "Name": "NVR", "Status": "ON", "RegisterTime": "2022-09-29T10:00:00+08:00",
             "Channels": chans}]


# ---- normalising ---------------------------------------------------------------------------


class Normaliser:
    def __init__(self):
        self.words = []  # (text, placeholder), replaced wherever they occur

    def add(self, text, placeholder):
        if text:
            self.words.append((text, placeholder))

    def __call__(self, text):
        for word, placeholder in self.words:
            if word.isdigit():
                text = re.sub(r"(?<!\d)%s(?!\d)" % word, placeholder, text)
            else:
                text = text.replace(word, placeholder)
        text = re.sub(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?", "<time>",
                      text)
        text = re.sub(r"(?<!\d)1\d{12}(?!\d)", "<unix-ms>", text)  # milliseconds since 1970
        # libcurl's default User-Agent names the versions of the machine's libraries.
        text = re.sub(r"libcurl/[0-9][^\"]*", "libcurl/<versions>", text)
        return text


def conn_info(query):
    """The decoded connInfo of a dial's query, and whether its hex was upper case."""
    m = re.search(r"(?:^|&)connInfo=([0-9A-Fa-f]*)", query)
    if not m:
        return None, False
    try:
        return bytes.fromhex(m.group(1)).decode("utf-8"), m.group(1) != m.group(1).lower()
    except ValueError:
        return None, False


def platform_lines(records, norm):
    out = []
    for r in records:
        headers = dict(r.get("headers", {}))
        if "sec-websocket-key" in headers:
            headers["sec-websocket-key"] = "<random>"
        query = r.get("query", "")
        info, upper = conn_info(query)
        if info is not None:
            hexed = norm(info).encode().hex()
            query = re.sub(r"connInfo=[0-9A-Fa-f]*",
                           "connInfo=" + (hexed.upper() if upper else hexed), query)
            query += "  # connInfo " + norm(info)
        line = "%s%s %s%s headers=%s body=%s" % (
            (r["event"] + " ") if r.get("event") else "", r["method"], r["path"],
            ("?" + query) if query else "", json.dumps(headers, ensure_ascii=False,
                                                       sort_keys=True), r.get("body", ""))
        out.append(norm(line))
    return out


def is_publish(line):
    return line.startswith("PUBLISH ") or " basic.publish " in line


def broker_lines(packets, norm):
    """One phase's packets of each broker connection: the publishes (made by checks that run
    side by side) sorted, at the place of the first; the rest in the order sent."""
    out = []
    for kind, conn in sorted({(k, c) for k, c, _ in packets}):
        lines = [p for k, c, p in packets if (k, c) == (kind, conn)]
        first = next((i for i, p in enumerate(lines) if is_publish(p)), len(lines))
        ordered = (lines[:first] + sorted(p for p in lines if is_publish(p)) +
                   [p for p in lines[first:] if not is_publish(p)])
        out += [norm("%s c%d %s" % (kind, conn, p)) for p in ordered]
    return out


def control_lines(what, text, norm):
    """A message of the control channel: quoted on one line (its line ends are part of it);
    a long text result (the schema) also line by line, to make a difference readable."""
    out = [what + " " + norm(json.dumps(text, ensure_ascii=False))]
    start = text.find("{")
    try:
        result = json.loads(text[start:])["data"]["result"] if start >= 0 else None
    except (ValueError, KeyError, TypeError):
        result = None
    if isinstance(result, str) and len(result) > 400:
        out += ["  | " + norm(line) for line in result.split("\n")]
    return out


def media_lines(records, norm):
    """The media server's requests; the list requests once each (how often the list is read
    is a matter of timing), the control requests in order."""
    out, seen = [], set()
    for r in records:
        line = norm("%s %s headers=%s" % (r["method"], r["target"],
                                          json.dumps(r["headers"], ensure_ascii=False)))
        if r["target"].startswith("/gb28181/api/list"):
            if line in seen:
                continue
            seen.add(line)
        out.append(line)
    return out


# ---- the scenario --------------------------------------------------------------------------


def driver_env():
    # The driver reads any setting from an environment variable of its key's name (PORT,
    # HOST, ...): it gets a clean one.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def run(simulators, brokers, driver, work, rabbit=False):
    psim = os.path.join(simulators, "platform_sim", "platform-sim")
    msim = os.path.join(simulators, "media_server_sim", "media-server-sim")
    for prog in (driver, psim, msim):
        if not os.access(prog, os.X_OK):
            raise Failed("%s is not built" % prog)

    procs, broker_dir, relays, drv = [], os.path.join(work, "brokers"), {}, None
    os.makedirs(broker_dir)
    try:
        with open(os.path.join(work, "list.json"), "w") as f:
            json.dump(device_list(), f, ensure_ascii=False)
        media = Proc([msim, "--port", "0", "--list", os.path.join(work, "list.json")],
                     os.path.join(work, "media-server-sim.log"))
        procs.append(media)
        media_port = media.listening_port()
        media_url = "http://127.0.0.1:%d" % media_port

        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(config_document("127.0.0.1:%d" % media_port), f, ensure_ascii=False)
        record = os.path.join(work, "platform-requests.jsonl")
        plat = Proc([psim, "--port", "0", "--config", os.path.join(work, "config.json"),
                     "--record", record], os.path.join(work, "platform-sim.log"))
        procs.append(plat)
        plat_port = plat.listening_port()
        plat_url = "http://127.0.0.1:%d" % plat_port

        mosq_port = os.environ.get("GB_WIRE_MQTT_PORT") or subprocess.check_output(
            ["bash", brokers, "free-port"], text=True)
        mosq_port = int(mosq_port)
        subprocess.run(["bash", brokers, "start-mosquitto", broker_dir, str(mosq_port)],
                       check=True, stdout=subprocess.DEVNULL)
        relays["mqtt"] = Relay(mosq_port, MqttParser)
        amqp_port, rabbit_yaml = None, ""
        if rabbit:
            # Three ports: the node's, its distribution's and its epmd's.
            amqp_port = int(os.environ.get("GB_WIRE_AMQP_PORT") or subprocess.check_output(
                ["bash", brokers, "free-port", "3"], text=True))
            subprocess.run(["bash", brokers, "start-rabbit", broker_dir, str(amqp_port)],
                           check=True, stdout=subprocess.DEVNULL)
            relays["amqp"] = Relay(amqp_port, AmqpParser)
            rabbit_yaml = "  sendMethod: rabbit\nrabbit:\n  host: 127.0.0.1\n  port: %d\n" % (
                relays["amqp"].port)

        def all_packets():
            return [(kind, ph, c, line) for kind, r in relays.items()
                    for ph, c, line in r.snapshot()[0]]

        def set_phase(phase):
            for r in relays.values():
                r.set_phase(phase)

        drv_dir = os.path.join(work, "driver")
        os.makedirs(os.path.join(drv_dir, "etc"))
        # Where the peers are and who the driver is; nothing else (every option at its default;
        # with --rabbit, the messages go over AMQP).
        with open(os.path.join(drv_dir, "etc", "config.yaml"), "w") as f:
            f.write("host: 127.0.0.1\nport: %d\ncredentials:\n  ak: guest\n  sk: guest\n"
                    "driver:\n  id: %s\n  name: 国标摄像头\n%s"
                    "mqtt:\n  host: 127.0.0.1\n  port: %d\n" % (
                        plat_port, DRIVER_ID, rabbit_yaml, relays["mqtt"].port))
        # The first read of the list is answered late: the periodic check that every load runs
        # at once then always finds no list yet, and only the first check reports (were the
        # list read first, that check would report every camera too).
        http("GET", media_url + "/_sim/fail?mode=slow&seconds=%d&target=list" % SLOW_FIRST_READ)
        drv = Proc([os.path.abspath(driver)], os.path.join(work, "driver.log"), cwd=drv_dir,
                   env=driver_env())

        def state():
            return json.loads(http("GET", plat_url + "/_sim/state")[1])

        def platform_records():
            with open(record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]

        def media_requests():
            return json.loads(http("GET", media_url + "/_sim/requests")[1])

        def controls():
            return [r for r in media_requests() if r["target"].startswith("/gb28181/api/control")]

        def quiet(what):
            """Waits until neither the relay nor either simulator has seen anything new for
            QUIET seconds."""
            def counts():
                return (len(all_packets()), len(platform_records()), len(media_requests()),
                        len(state()["driver"]["received"]))
            last, since = counts(), time.monotonic()
            deadline = since + STEP_LIMIT
            while time.monotonic() - since < QUIET:
                if time.monotonic() > deadline:
                    raise Failed("%s: the driver did not fall quiet" % what)
                if drv.p.poll() is not None:
                    raise Failed("%s: the driver ended with status %s" % (what, drv.p.returncode))
                time.sleep(0.1)
                now = counts()
                if now != last:
                    last, since = now, time.monotonic()

        def points():
            return [p for _, _, _, p in all_packets()
                    if p.startswith("PUBLISH data/") or " basic.publish exchange=data " in p]

        def patches():
            return [r for r in platform_records() if r["method"] == "PATCH"]

        # 1. Start-up and the first check: a point per camera, two node updates.
        phases, answers = ["start"], {}
        wait_until(lambda: state()["driver"]["connected"], START_LIMIT,
                   "control-channel connection")
        wait_until(lambda: len(points()) >= len(CAMERAS), START_LIMIT, "state point per camera")
        wait_until(lambda: len(patches()) >= 2, STEP_LIMIT, "node updates")
        http("GET", media_url + "/_sim/fail?mode=none")
        quiet("first check")
        marks = {"start": (len(platform_records()), len(state()["driver"]["received"]))}

        def send(phase, action, data):
            status, body = http("POST", plat_url + "/_sim/send",
                                {"action": action, "data": data, "timeoutMs": STEP_LIMIT * 1000},
                                timeout=STEP_LIMIT + 5)
            answers.setdefault(phase, []).append("%s %d %s" % (action, status, body))
            if status != 200:
                raise Failed("%s: %d %s" % (action, status, body))

        # 2. Requests on the control channel: a jog (its move and its stop), a preset call, an
        # extended control (refused unless ptz.extended), the schema.
        phases.append("control")
        set_phase("control")
        send("control", "run", JOG_UP)
        wait_until(lambda: len(controls()) >= 2, STEP_LIMIT, "jog at the media server")
        send("control", "run", PRESET)
        wait_until(lambda: len(controls()) >= 3, STEP_LIMIT, "preset at the media server")
        send("control", "run", FOCUS)
        send("control", "schema", None)
        quiet("control")
        marks["control"] = (len(platform_records()), len(state()["driver"]["received"]))

        # 3. A reload with a changed configuration: wire-cam-3 now names a listed channel, so
        # its state and reason change (a node log line, were they on).
        phases.append("reload")
        set_phase("reload")
        status, body = http("POST", plat_url + "/_sim/config",
                            config_document("127.0.0.1:%d" % media_port, RELOADED))
        if status != 200:
            raise Failed("new configuration: %d %s" % (status, body))
        send("reload", "reload", None)
        wait_until(lambda: len(points()) >= 2 * len(CAMERAS), STEP_LIMIT,
                   "state point per camera after the reload")
        wait_until(lambda: len(patches()) >= 5, STEP_LIMIT, "node updates after the reload")
        quiet("reload")
        marks["reload"] = (len(platform_records()), len(state()["driver"]["received"]))

        # 4. The stop.
        phases.append("stop")
        set_phase("stop")
        received = state()["driver"]["received"]
        code = drv.stop(signal.SIGTERM, 35)
        if code != 0:
            raise Failed("the driver ended with status %s after SIGTERM" % code)
        wait_until(lambda: all(r.snapshot()[1] == 0 for r in relays.values()), STEP_LIMIT,
                   "end of the broker connections")
        time.sleep(0.3)  # the simulators' last records

        # Placeholders: ports, and the service id of this run.
        norm = Normaliser()
        recs = platform_records()
        for r in recs:
            info, _ = conn_info(r.get("query", ""))
            if info:
                try:
                    norm.add(json.loads(info).get("serviceId", ""), "<serviceId>")
                except ValueError:
                    pass
        norm.add(str(plat_port), "<platform-port>")
        norm.add(str(media_port), "<media-port>")
        norm.add(str(relays["mqtt"].port), "<mqtt-port>")
        norm.add(str(mosq_port), "<mqtt-port>")
        if rabbit:
            norm.add(str(relays["amqp"].port), "<amqp-port>")
            norm.add(str(amqp_port), "<amqp-port>")

        out = ["# gb28181-driver on the wire: %d cameras; first check, control requests, reload, "
               "SIGTERM" % len(CAMERAS)]
        packets = all_packets()
        bounds = [(0, 0)] + [marks[p] for p in phases[:-1]] + [(len(recs), len(received))]
        for i, phase in enumerate(phases):
            out.append("")
            out.append("== phase %s" % phase)
            (lo, wlo), (hi, whi) = bounds[i], bounds[i + 1]
            out += broker_lines([(k, c, p) for k, ph, c, p in packets if ph == phase], norm)
            # Concurrent checks and start-up tasks: sorted within the phase.
            out += ["platform " + line for line in sorted(platform_lines(recs[lo:hi], norm))]
            for m in received[wlo:whi]:
                out += control_lines("control-channel", m, norm)
            for a in answers.get(phase, []):
                out += control_lines("answer", a, norm)
        out.append("")
        out.append("== media server (list requests once each)")
        out += ["media " + line for line in media_lines(media_requests(), norm)]
        return out
    except Failed:
        for p, name in ((drv, "driver"),):
            if p:
                sys.stderr.write("---- %s output (last 40 lines) ----\n%s\n" % (
                    name, "\n".join(p.lines[-40:])))
        raise
    finally:
        if drv:
            drv.stop(signal.SIGKILL, 5)
        for p in reversed(procs):
            p.stop()
        subprocess.call(["bash", brokers, "stop", broker_dir], stdout=subprocess.DEVNULL)
        for r in relays.values():
            r.close()


def without_comments(lines):
    """The capture without its leading comment lines (a golden file says there where it came
    from)."""
    at = 0
    while at < len(lines) and lines[at].startswith("#"):
        at += 1
    return lines[at:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the build folder")
    ap.add_argument("brokers", help="scripts/brokers.sh")
    ap.add_argument("--driver", help="the driver to run (default BUILD/gb28181-driver)")
    ap.add_argument("--simulators", help="the simulators' folder (default BUILD/tools)")
    ap.add_argument("--out", help="write the capture here instead of standard output")
    ap.add_argument("--compare", metavar="GOLDEN",
                    help="compare with this file instead (comment lines at its top left out): "
                         "a unified diff and status 1 when they differ")
    ap.add_argument("--rabbit", action="store_true",
                    help="the driver sends over AMQP (driver.sendMethod: rabbit) to a private "
                         "RabbitMQ")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    args = ap.parse_args()
    if (not shutil.which("mosquitto") and not os.path.exists("/usr/sbin/mosquitto")) or \
            not shutil.which("mosquitto_pub"):
        print("SKIP: mosquitto (and mosquitto_pub, which the broker script's start waits with) "
              "is not installed")
        return SKIP
    if args.rabbit and not (os.access("/usr/lib/rabbitmq/bin/rabbitmq-server", os.X_OK) and
                            shutil.which("epmd") and shutil.which("amqp-publish")):
        print("SKIP: RabbitMQ (rabbitmq-server, epmd, and amqp-publish, which the broker "
              "script's start waits with) is not installed")
        return SKIP
    driver = args.driver or os.path.join(args.build, "gb28181-driver")
    simulators = args.simulators or os.path.join(args.build, "tools")
    work = tempfile.mkdtemp(prefix="gb-wire-")
    try:
        lines = run(os.path.abspath(simulators), os.path.abspath(args.brokers), driver, work,
                    args.rabbit)
    except (Failed, subprocess.CalledProcessError, OSError) as e:
        print("capture: %s (working folder %s, kept)" % (e, work), file=sys.stderr)
        return 1
    if args.keep:
        print("capture: working folder %s" % work, file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    if args.compare:
        with open(args.compare, encoding="utf-8") as f:
            golden = without_comments(f.read().splitlines())
        got = without_comments(lines)
        if got != golden:
            sys.stdout.writelines(difflib.unified_diff(
                [line + "\n" for line in golden], [line + "\n" for line in got],
                args.compare, "this driver (%s)" % driver))
            print("FAIL: the driver's capture differs from %s (above: - the golden file, + this "
                  "driver). A change an optional setting should hold back is a fault; an "
                  "intended one is written into the golden file with its reason." % args.compare)
            return 1
        print("the driver's capture matches %s (%d lines)" % (args.compare, len(golden)))
    elif not args.out:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
