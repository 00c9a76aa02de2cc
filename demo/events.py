#!/usr/bin/python3
"""The demo's event lines: one readable line per thing that happens around the driver.

Sources (all on loopback):
  - points the platform receives: `mosquitto_sub -t data/#` on the demo's broker;
  - node attribute updates: platform-sim's request record (PATCH /core/node/<id>);
  - PTZ commands: each media-server-sim's control record (/_sim/controls);
  - the driver's control-channel connection: platform-sim's console summary.
It also makes one camera flap at its media server (/_sim/status) every --flap-every seconds.

Standard library only; runs until it is terminated.
"""
import argparse
import json
import subprocess
import sys
import threading
import time
import unicodedata
import urllib.parse
import urllib.request

DEFAULT_MEDIA = "127.0.0.1:8081"  # the media server of a model that names none in sipHost
PRINT_LOCK = threading.Lock()
STOP = threading.Event()


def clock(ms=None):
    t = time.time() if ms is None else ms / 1000.0
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def say(kind, text, ms=None):
    with PRINT_LOCK:
        sys.stdout.write("%s  %-9s %s\n" % (clock(ms), kind, text))
        sys.stdout.flush()


def get_json(url, timeout=3):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8"))


class Cameras:
    """Names, media servers and channel keys of the configured cameras, from the platform's
    configuration. Two media servers may list the same ids: a channel key names its server."""

    def __init__(self, config_path):
        with open(config_path, encoding="utf-8") as f:
            models = json.load(f)
        self.by_id = {}
        self.by_channel = {}  # (server, device, channel) -> camera
        self.server = {}
        self.stored = {}
        for model in models:
            server = ((model.get("device") or {}).get("settings") or {}).get("sipHost") \
                or DEFAULT_MEDIA
            for dev in model.get("devices") or []:
                settings = (dev.get("device") or {}).get("settings") or {}
                cid = dev.get("id", "")
                self.by_id[cid] = dev.get("name") or ""
                self.server[cid] = server
                self.by_channel[(server, settings.get("sipId", ""),
                                 settings.get("sipChannel", ""))] = cid
                custom = dev.get("custom") or {}
                self.stored[cid] = custom.get("deviceState")
        self.width = max([columns(self.label(c)) for c in self.by_id] + [10])

    def label(self, cid):
        name = self.by_id.get(cid)
        return "%s %s" % (cid, name) if name else (cid or "?")

    def padded(self, cid):
        text = self.label(cid)
        return text + " " * max(1, self.width + 2 - columns(text))


def columns(text):
    """Terminal columns of a text: East Asian wide characters take two."""
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def ptz_meaning(cmd):
    if not cmd:
        return "speed change (empty command)"
    try:
        b = bytes.fromhex(cmd)
    except ValueError:
        return "not a PTZ command"
    if len(b) != 8:
        return "not a PTZ command"
    code = b[3]
    if code in (0x81, 0x82, 0x83):
        return "%s preset %d" % ({0x81: "set", 0x82: "call", 0x83: "delete"}[code], b[5])
    if code == 0:
        return "stop"
    dirs = [w for bit, w in ((8, "up"), (4, "down"), (2, "left"), (1, "right")) if code & bit]
    parts = []
    if dirs:
        parts.append("move %s, speed %d" % ("-".join(dirs), round(b[4] / 25)))
    if code & 0x10:
        parts.append("zoom in")
    if code & 0x20:
        parts.append("zoom out")
    return "; ".join(parts) or "instruction 0x%02x" % code


class Repeats:
    """Points that repeat a camera's previous value, told in one line per check round."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pending = {}  # word -> node ids
        self.first = None
        self.last = 0.0

    def add(self, word, node, when):
        with self.lock:
            self.pending.setdefault(word, []).append(node)
            self.first = self.first or when
            self.last = time.time()

    def run(self, cams):
        while not STOP.wait(0.2):
            with self.lock:
                if not self.pending or time.time() - self.last < 0.5:
                    continue
                pending, when = self.pending, self.first
                self.pending, self.first = {}, None
            parts = ["still %s: %s" % (w, ", ".join(sorted(ns))) for w, ns in sorted(pending.items())]
            say("camera", "; ".join(parts) + "   (points repeated by the periodic check)", when)


REPEATS = Repeats()


def follow_points(args, cams):
    """Points as the platform receives them on MQTT."""
    last = {}
    threading.Thread(target=REPEATS.run, args=(cams,), daemon=True).start()
    proc = subprocess.Popen(
        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(args.mqtt_port), "-t", "data/#", "-v",
         "-i", "demo-events-%d" % args.platform_port],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, encoding="utf-8",
        errors="replace")
    for line in proc.stdout:
        topic, _, payload = line.rstrip("\n").partition(" ")
        try:
            msg = json.loads(payload)
            node = msg.get("id") or topic.rsplit("/", 1)[-1]
            fields = msg.get("fields") or {}
            when = msg.get("time")
        except (ValueError, AttributeError):
            say("point", "unreadable message on %s: %s" % (topic, payload[:120]))
            continue
        if "state" in fields:
            value = fields["state"]
            word = {1: "ONLINE", 0: "offline"}.get(value, "state=%r" % (value,))
            repeat = last.get(node) == value
            last[node] = value
            when = when if isinstance(when, (int, float)) else None
            if repeat:
                REPEATS.add(word.lower(), node, when)
            else:
                say("camera", cams.padded(node) + "%-8s (point state=%s on %s)" % (word, value, topic),
                    when)
        else:
            say("point", "%s%s" % (cams.padded(node), json.dumps(fields, ensure_ascii=False)))
    proc.wait()


def follow_platform(args, cams):
    """Node attribute updates and the driver's connection, from platform-sim."""
    base = "http://127.0.0.1:%d" % args.platform_port
    seq = 0
    known = dict(cams.stored)
    connected = None
    dialled = None  # time of the driver's latest dial, from the request record
    while not STOP.wait(0.5):
        try:
            reqs = get_json("%s/_sim/requests?since=%d" % (base, seq))
            summary = get_json(base + "/_sim/console/cameras")
        except (OSError, ValueError):
            continue
        for r in reqs:
            if r.get("event") == "dial":
                dialled = r.get("time")
        now_connected = bool(summary.get("driver", {}).get("connected"))
        if now_connected != connected:
            if now_connected:
                say("driver", "connected to the platform's driver service (control channel)", dialled)
            elif connected is not None:
                say("driver", "control channel closed")
            connected = now_connected
        for r in reqs:
            seq = max(seq, int(r.get("seq", 0)))
            path = r.get("path", "")
            if r.get("method") == "PATCH" and path.startswith("/core/node/"):
                node = urllib.parse.unquote(path[len("/core/node/"):])
                try:
                    body = json.loads(r.get("body") or "{}")
                except ValueError:
                    body = {}
                for key, value in sorted(body.items()):
                    short = key[len("custom."):] if key.startswith("custom.") else key
                    before = known.get(node) if short == "deviceState" else None
                    change = ('"%s" -> "%s"' % (before, value)) if before is not None else '"%s"' % value
                    say("attribute", "%s%s %s" % (cams.padded(node), key, change), r.get("time"))
                    if short == "deviceState":
                        known[node] = value
            elif r.get("method") == "GET" and path.endswith("/config") and path.startswith("/driver/"):
                say("driver", "fetched its configuration (%d cameras)" % len(cams.by_id), r.get("time"))


def follow_media(args, cams, server):
    """PTZ control requests that reached one media server."""
    url = "http://%s/_sim/controls" % server
    # Which server took a command is worth telling only when there are several.
    where = " at %s" % server if len(args.media_server) > 1 else ""
    seen = 0
    while not STOP.wait(0.3):
        try:
            controls = get_json(url)
        except (OSError, ValueError):
            continue
        for c in controls[seen:]:
            node = cams.by_channel.get((server, c.get("id", ""), c.get("channel", "")))
            who = cams.padded(node) if node else "unknown device %s:%s  " % (c.get("id"), c.get("channel"))
            cmd = c.get("ptzcmd", "")
            say("PTZ", "%s%-22s [ptzcmd=%s]%s" % (who, ptz_meaning(cmd), cmd or "\"\"", where),
                c.get("unixMs"))
        seen = len(controls)


def flap(args, cams):
    """Turns one camera's channel OFF and ON again at the media server, every few minutes."""
    node = args.flap
    keys = [k for k, v in cams.by_channel.items() if v == node]
    if not keys or args.flap_every <= 0:
        return
    server, device, channel = keys[0]
    status = "ON"
    while not STOP.wait(args.flap_every):
        status = "OFF" if status == "ON" else "ON"
        query = urllib.parse.urlencode({"device": device, "channel": channel, "status": status})
        try:
            urllib.request.urlopen("http://%s/_sim/status?%s" % (server, query), timeout=3).read()
        except OSError as e:
            say("media", "could not flip %s: %s" % (node, e))
            continue
        say("media", "%schannel %s at the media server (it flaps every %g s)"
            % (cams.padded(node), status, args.flap_every))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--config", required=True, help="the platform's driver configuration (JSON)")
    p.add_argument("--mqtt-port", type=int, required=True)
    p.add_argument("--platform-port", type=int, required=True)
    p.add_argument("--media-server", action="append", metavar="HOST:PORT",
                   help="a media server whose control record is followed (repeat for each; "
                        "default %s)" % DEFAULT_MEDIA)
    p.add_argument("--flap", default="", help="node id of the camera that flaps")
    p.add_argument("--flap-every", type=float, default=120)
    args = p.parse_args()
    args.media_server = args.media_server or [DEFAULT_MEDIA]
    cams = Cameras(args.config)
    threads = [threading.Thread(target=f, args=(args, cams), daemon=True)
               for f in (follow_points, follow_platform, flap)]
    threads += [threading.Thread(target=follow_media, args=(args, cams, s), daemon=True)
                for s in args.media_server]
    for t in threads:
        t.start()
    try:
        threads[0].join()  # until mosquitto_sub ends (the demo stops the whole group)
    except KeyboardInterrupt:
        pass
    STOP.set()


if __name__ == "__main__":
    main()
