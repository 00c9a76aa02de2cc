#!/usr/bin/python3
"""Load run of gb28181-driver at a given size, measured and checked. Started by bench/load-run.

media-server-sim on 127.0.0.1:8081 (N/8 devices x 8 channels, 1% flipped every minute),
platform-sim serving M models of N/M cameras (interval 1 minute, tag "state"), a private
mosquitto and the driver in a temporary working folder. With --media-servers S, S simulators on
127.0.0.1 to 127.0.0.S (port 8081 each) hold N/S cameras each, and each group of M/S models
names its server in sipHost. With --mqtt-tls the driver publishes through a TLS listener of the
same mosquitto (a private CA made for the run, a client certificate required). --blackhole-server K stops the K-th simulator (SIGSTOP, so its
connections are accepted and never answered) for --blackhole-for seconds.

Samples the driver's memory and CPU, times the refresh and check passes from its log lines,
counts points and node updates, and checks every status change of the simulators against what
reached the platform. With --curve it does so
at 10,000, 50,000 and 100,000 cameras in turn and writes one report with the cost curve.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections import defaultdict

CHANNELS = 8
# Set by configure() for the size being run.
DEVICES, MODELS, PER_MODEL = 1250, 10, 1000
SERVERS = 1
MEDIA_PORT = 8081
CURVE = (10000, 50000, 100000)
PERIOD = 60.0  # model interval and refresh period, seconds
WINDOW = 2 * PERIOD + 5.0  # a change must be reported within two periods (+ pass time)
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the repository


def configure(cameras, models, servers=1):
    """Sets the size of the run: `cameras` in `models` equal models, 8 channels a device, spread
    evenly over `servers` media servers (each holds the cameras of models/servers models)."""
    global DEVICES, MODELS, PER_MODEL, SERVERS
    if cameras <= 0 or cameras % CHANNELS:
        raise ValueError("--cameras must be a positive multiple of %d" % CHANNELS)
    if models <= 0 or models > 100 or cameras % models:
        raise ValueError("--models must be 1 to 100 and divide --cameras")
    if servers <= 0 or servers > 100 or models % servers or cameras % (servers * CHANNELS):
        raise ValueError("--media-servers must be 1 to 100, divide --models, and divide "
                         "--cameras into whole devices of %d channels" % CHANNELS)
    DEVICES, MODELS, PER_MODEL, SERVERS = cameras // CHANNELS, models, cameras // models, servers


def server_address(k):
    """Host:port of the k-th media server (from 0): 127.0.0.1, 127.0.0.2, ..."""
    return "127.0.0.%d:%d" % (k + 1, MEDIA_PORT)


def server_of_model(m):
    return m // (MODELS // SERVERS)


def device_id(d):
    return "34020000001180%06d" % (d + 1)


def channel_id(d, c):
    return "34020000001310%06d" % (d * CHANNELS + c + 1)


def place(i):
    """Where camera i (from 0) is: its server, and its device and channel there. Every simulator
    numbers its devices from the same first id, so the ids repeat from server to server."""
    per_server = DEVICES * CHANNELS // SERVERS
    k, j = divmod(i, per_server)
    d, c = divmod(j, CHANNELS)
    return k, device_id(d), channel_id(d, c)


def config_document():
    models = []
    for m in range(MODELS):
        devices = []
        for i in range(m * PER_MODEL, (m + 1) * PER_MODEL):
            _, sip_id, sip_channel = place(i)
            devices.append({"id": "cam-%06d" % i, "name": "camera %d" % i,
                            "device": {"settings": {"sipId": sip_id,
                                                    "sipChannel": sip_channel}},
                            "custom": {"deviceState": "1"}})
        settings = {"interval": 1}
        # One server: the model names none, as a configuration that leaves it to the default.
        if SERVERS > 1:
            settings["sipHost"] = server_address(server_of_model(m))
        models.append({"id": "model-%02d" % m, "name": "load-model-%02d" % m,
                       "device": {"tags": [{"id": "state", "name": "在线状态"}],
                                  "settings": settings},
                       "devices": devices})
    return models


def port_taken(port, host="127.0.0.1"):
    s = socket.socket()
    # As a server binds: connections of an earlier run lingering in TIME_WAIT do not count.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def http_get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_line(proc, prefix, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError("no line %r from %s" % (prefix, proc.args[0]))


class Sampler(threading.Thread):
    """Process RSS/CPU every `every` seconds; per-thread CPU and the media server's list-request
    counter every `fine` seconds (to attribute a refresh pass to the refresh thread)."""

    def __init__(self, pid, servers=1, every=2.0, fine=0.25):
        super().__init__(daemon=True)
        self.pid, self.every, self.fine = pid, every, fine
        self.proc = []  # (t, cpu_seconds, rss_kb, threads)
        self.threads = []  # (t, {tid: cpu_seconds})
        self.lists = [[] for _ in range(servers)]  # per server: (t, listRequests)
        self.paused = set()  # servers stopped on purpose: not asked (they would not answer)
        self.rss = []  # (t, rss_kb) every `fine` seconds: a refresh pass's peak lasts ~1 s
        self.load = []  # 1-minute load average of the machine
        self.stop = threading.Event()

    @staticmethod
    def cpu_of(path):
        with open(path) as f:
            s = f.read()
        fields = s[s.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / CLK

    def run(self):
        nxt = 0.0
        while not self.stop.is_set():
            t = time.time()
            try:
                tids = {}
                for tid in os.listdir("/proc/%d/task" % self.pid):
                    try:
                        tids[int(tid)] = self.cpu_of("/proc/%d/task/%s/stat" % (self.pid, tid))
                    except OSError:
                        pass
                # The process's own total too: threads that ended between two samples (a
                # scheduler's pass thread) leave no per-thread figure behind, but their CPU
                # stays in the process's.
                self.threads.append((t, tids, self.cpu_of("/proc/%d/stat" % self.pid)))
                with open("/proc/%d/statm" % self.pid) as f:
                    self.rss.append((t, int(f.read().split()[1]) * PAGE // 1024))
                if t >= nxt:
                    cpu = self.cpu_of("/proc/%d/stat" % self.pid)
                    rss = 0
                    with open("/proc/%d/status" % self.pid) as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                rss = int(line.split()[1])
                    with open("/proc/loadavg") as f:
                        self.load.append(float(f.read().split()[0]))
                    self.proc.append((t, cpu, rss, len(tids)))
                    nxt = t + self.every
            except OSError:
                break
            for k, lists in enumerate(self.lists):
                if k in self.paused:
                    continue
                try:
                    n = json.loads(http_get("http://%s/_sim/stats" % server_address(k),
                                            2))["listRequests"]
                    lists.append((t, n))
                except Exception:
                    pass
            self.stop.wait(self.fine)


class LogReader(threading.Thread):
    """Reads the driver's standard output; stamps every line with its arrival time (the logger
    flushes each line, and its own time field has whole seconds only)."""

    def __init__(self, stream, path):
        super().__init__(daemon=True)
        self.stream, self.out = stream, open(path, "w")
        self.lines = []  # (t, msg)

    def run(self):
        msg_re = re.compile(r'msg="((?:[^"\\]|\\.)*)"|msg=(\S+)')
        for raw in self.stream:
            t = time.time()
            self.out.write("%.3f %s" % (t, raw))
            # The driver logs its whole configuration in one line (megabytes with 100,000
            # cameras). Matching it held the interpreter for a minute, the pipe filled and the
            # driver stalled in its logger: no line this long is one the analysis looks for.
            if len(raw) > 4096:
                continue
            m = msg_re.search(raw)
            if m:
                self.lines.append((t, m.group(1) if m.group(1) is not None else m.group(2)))
        self.out.close()


def analyse(start, end, logs, sampler, changes, points, patches, hole=None):
    r = {}
    # ---- memory and CPU ----
    proc = sampler.proc
    r["proc"] = proc
    settled = [p for p in proc if p[0] >= start + 90] or proc
    rss = [p[2] / 1024 for p in settled]
    r["rss_min"], r["rss_max"] = min(rss), max(rss)
    half = len(rss) // 2
    r["rss_first"] = sum(rss[:half]) / max(1, half)
    r["rss_second"] = sum(rss[half:]) / max(1, len(rss) - half)
    # Between passes and during them, from the fine samples (refresh windows known below).
    r["rss_fine"] = [x for x in sampler.rss if x[0] >= start + 90] or sampler.rss
    r["cpu_avg"] = 100 * (proc[-1][1] - proc[0][1]) / (proc[-1][0] - proc[0][0])
    r["cpu_avg_settled"] = 100 * (settled[-1][1] - settled[0][1]) / max(
        1e-9, settled[-1][0] - settled[0][0])

    # ---- check passes: start line (mm:ss.mmm in the message) to the pass's last cache line ----
    start_re = re.compile(r"^(\d\d):(\d\d)\.(\d{3})开始检查设备状态,模型名称:(.*)$")
    cache_re = re.compile(r"^缓存通道状态:cam-(\d{6}):")
    open_pass = {}  # model -> [t_start, t_last, count, start_line_ms_clock, arrival]
    passes = []
    for t, msg in logs:
        m = start_re.match(msg)
        if m:
            model = int(m.group(4)[-2:])
            # The message carries minute, second and millisecond of local time: put it on the
            # arrival's time line (the line arrives a moment after it was stamped).
            lt = time.localtime(t)
            base = time.mktime(lt[:4] + (int(m.group(1)), int(m.group(2))) + lt[6:])
            ts = base + int(m.group(3)) / 1000.0
            while ts > t + 1:
                ts -= 3600
            while ts < t - 1800:
                ts += 3600
            if model in open_pass:
                passes.append(open_pass.pop(model))
            open_pass[model] = [ts, ts, 0, model]
            continue
        m = cache_re.match(msg)
        if m:
            model = int(m.group(1)) // PER_MODEL
            p = open_pass.get(model)
            if p:
                p[1], p[2] = t, p[2] + 1
                if p[2] == PER_MODEL:
                    passes.append(open_pass.pop(model))
    r["passes"] = [p for p in passes if p[2] == PER_MODEL]
    r["incomplete_passes"] = [p for p in passes + list(open_pass.values()) if p[2] != PER_MODEL]

    # ---- refresh passes: list request seen (counter polled) to the success line ----
    # With one server the line names none; with several each names its server.
    ok_re = re.compile(r"^从媒体服务器(?:\[([^\]]*)\])?获取设备状态成功$")
    index = {server_address(k): k for k in range(SERVERS)}
    ok_times = []
    for t, msg in logs:
        m = ok_re.match(msg)
        if m:
            ok_times.append((t, index.get(m.group(1), 0) if m.group(1) else 0))
    refresh = []
    for tok, k in ok_times:
        lists = sampler.lists[k]
        # The last sample before the counter went up for this pass: the counter this pass set
        # is the one of the first sample after its line (a read shorter than the sampling step
        # may have started and ended between two samples).
        before = [s for s in lists if s[0] < tok]
        if not before:
            continue
        after = [s for s in lists if s[0] >= tok]
        n_at = after[0][1] if after else before[-1][1]
        t_req = before[-1][0]
        for s in reversed(before):
            if s[1] < n_at:
                t_req = s[0]
                break
        # per-thread CPU between the sample before the request and the first one after the line
        ths = sampler.threads
        a = max([x for x in ths if x[0] <= t_req] or [ths[0]], key=lambda x: x[0])
        b = min([x for x in ths if x[0] >= tok + 0.05] or [ths[-1]], key=lambda x: x[0])
        deltas = {tid: b[1][tid] - a[1].get(tid, 0.0) for tid in b[1]}
        refresh.append({"t_ok": tok, "t_req": t_req, "deltas": deltas, "server": k,
                        "cpu_all": sum(deltas.values())})
    # A refresh thread is the one doing the most work in its read's window. With one server
    # that is one thread, the one winning most windows; with several, the readers share the
    # servers: each thread that wins at least two windows is one of them.
    votes = defaultdict(int)
    for x in refresh:
        if x["deltas"]:
            votes[max(x["deltas"], key=x["deltas"].get)] += 1
    if SERVERS == 1:
        rtids = {max(votes, key=votes.get)} if votes else set()
    else:
        rtids = {tid for tid, n in votes.items() if n >= 2}
    for x in refresh:
        x["cpu"] = max([x["deltas"].get(tid, 0.0) for tid in rtids] or [0.0])
    r["refresh"], r["refresh_tid"] = refresh, ", ".join(str(t) for t in sorted(rtids)) or None

    # Memory between refresh passes (outside every window from the list request to a second
    # after the success line) and at the peak of a pass (inside one).
    def in_pass(t):
        return any(x["t_req"] - 0.3 <= t <= x["t_ok"] + 1.0 for x in refresh)
    between = sorted(kb / 1024 for t, kb in r["rss_fine"] if not in_pass(t))
    during = [kb / 1024 for t, kb in r["rss_fine"] if in_pass(t)]
    r["rss_between"] = between[len(between) // 2] if between else float("nan")
    r["rss_between_max"] = between[-1] if between else float("nan")
    r["rss_peak"] = max(during) if during else (max(between) if between else float("nan"))
    bt = [(t, kb / 1024) for t, kb in r["rss_fine"] if not in_pass(t)]
    half = len(bt) // 2
    r["rss_between_first"] = sum(v for _, v in bt[:half]) / max(1, half)
    r["rss_between_second"] = sum(v for _, v in bt[half:]) / max(1, len(bt) - half)

    # Check rounds: the models' passes start together and share the cores, so a pass's wall
    # time is not its cost. The process's CPU over the round, less the refresh thread's, split
    # over the round's passes, is.
    rounds = []
    for p in sorted(r["passes"]):
        if rounds and p[0] - rounds[-1][0][0] < 5:
            rounds[-1].append(p)
        else:
            rounds.append([p])
    ths = sampler.threads
    r["rounds"] = []
    for rd in rounds:
        t_a, t_b = min(p[0] for p in rd), max(p[1] for p in rd)
        a = max([x for x in ths if x[0] <= t_a] or [ths[0]], key=lambda x: x[0])
        b = min([x for x in ths if x[0] >= t_b] or [ths[-1]], key=lambda x: x[0])
        cpu = (b[2] - a[2]) - sum(b[1].get(tid, 0.0) - a[1].get(tid, 0.0) for tid in rtids)
        r["rounds"].append((t_a, t_b, len(rd), cpu))

    # ---- points and node updates per period ----
    r["points"], r["patches"] = points, patches

    # ---- correctness ----
    by_cam = defaultdict(list)
    key_to_node = {}
    for i in range(DEVICES * CHANNELS):
        key_to_node[place(i)] = "cam-%06d" % i
    for ch in changes:
        node = key_to_node.get((ch.get("server", 0), ch["device"], ch["channel"]))
        if node:
            by_cam[node].append((ch["unixMs"] / 1000.0, ch["to"]))
    pts = defaultdict(list)
    for t, node, v in points:
        pts[node].append((t, v))
    pat = defaultdict(list)
    for t, node, v in patches:
        pat[node].append((t, v))

    # By when a change must be reported: two periods, or for the cameras of a server that did
    # not answer, one period after its next good read when the change came before that read
    # (the driver cannot see it sooner).
    seen_by = lambda node, t: t + WINDOW
    if hole:
        k, t_back = hole[0], outage_end(logs, hole)
        per_server = DEVICES * CHANNELS // SERVERS

        def seen_by(node, t):
            if t_back is not None and k * per_server <= int(node[4:]) < (k + 1) * per_server \
                    and hole[1] - WINDOW < t < t_back:
                return max(t + WINDOW, t_back + PERIOD + 5)
            return t + WINDOW
    miss = {"point": 0, "node": 0}
    surplus = {"point": 0, "node": 0, "online point": 0}
    judged = unstable = late = restored = 0
    missing_examples, surplus_examples = [], []
    missing_nodes, surplus_nodes = set(), set()
    all_nodes = set(by_cam) | set(pts) | set(pat)
    for node in all_nodes:
        chs = sorted(by_cam.get(node, []))
        p0 = sorted(x for x in pts.get(node, []) if x[1] == 0)
        p1 = sorted(x for x in pts.get(node, []) if x[1] == 1)
        pa = sorted(pat.get(node, []))
        used_p0, used_pa = set(), set()

        def take(lst, used, t0, t1, val):
            for i, (t, v) in enumerate(lst):
                if i not in used and v == val and t0 < t <= t1:
                    used.add(i)
                    return True
            return False

        unseen = False  # the previous change was undone before any report of it
        for i, (t, to) in enumerate(chs):
            val = 1 if to == "ON" else 0
            nxt = chs[i + 1][0] if i + 1 < len(chs) else None
            by = seen_by(node, t)
            # A change reverted before two refresh passes had a chance to see it need not be
            # reported; it may still explain a report.
            stable = nxt is None or nxt > by
            got_pa = take(pa, used_pa, t, by, str(val))
            got_pt = take(p0, used_p0, t, by, 0) if val == 0 else any(
                t < tp <= by for tp, _ in p1)
            # The change that undoes an unseen one brings back the state the platform has: it
            # needs no report either (a refresh between the two may never have come).
            restores, unseen = unseen, not stable and not got_pa
            if not stable:
                unstable += 1
                continue
            if by > end:
                late += 1
                continue
            if restores and not got_pa:
                restored += 1
                continue
            judged += 1
            if not got_pt:
                miss["point"] += 1
                missing_examples.append((node, t, to, "point"))
            if not got_pa:
                miss["node"] += 1
                missing_examples.append((node, t, to, "node"))
            if not (got_pt and got_pa):
                missing_nodes.add(node)
        # Offline points that no change explains: repeats of an offline point (suppressed
        # by the rules) or reports of nothing. The first periodic check after the initial pass
        # writes an offline point for a camera that is already offline: it follows a change.
        for i, (t, v) in enumerate(p0):
            if i not in used_p0:
                surplus["point"] += 1
                surplus_examples.append((node, t, "point 0"))
                surplus_nodes.add(node)
        for i, (t, v) in enumerate(pa):
            if i not in used_pa:
                surplus["node"] += 1
                surplus_examples.append((node, t, "node " + v))
                surplus_nodes.add(node)
        # Online points come once per period: two within half a period are one too many.
        for (ta, _), (tb, _) in zip(p1, p1[1:]):
            if tb - ta < PERIOD / 2:
                surplus["online point"] += 1
                surplus_examples.append((node, tb, "point 1 repeated"))
                surplus_nodes.add(node)
    r.update(miss=miss, surplus=surplus, judged=judged, unstable=unstable, late=late,
             restored=restored,
             missing_examples=missing_examples[:10], surplus_examples=surplus_examples[:10],
             missing_nodes=missing_nodes, surplus_nodes=surplus_nodes, changes=len(changes))

    # Every online camera gets its point in every periodic pass: for each complete pass,
    # cameras of the model that were ON for the whole minute around it.
    status = {"cam-%06d" % i: [] for i in range(DEVICES * CHANNELS)}
    exp = got = 0
    p1_times = {n: sorted(t for t, v in pts.get(n, []) if v == 1) for n in status}
    for ts, tl, cnt, model in r["passes"]:
        for i in range(model * PER_MODEL, (model + 1) * PER_MODEL):
            node = "cam-%06d" % i
            chs = by_cam.get(node, [])
            # status ON throughout [ts - 2 periods, ts]: the last fetch saw ON for sure
            on = True
            last = None
            for t, to in chs:
                if t <= ts:
                    last = to
                if ts - 2 * PERIOD - 5 <= t <= ts + 1:
                    on = False
            if last not in (None, "ON"):
                on = False
            if not on:
                continue
            exp += 1
            if any(ts - 0.5 <= t <= tl + 5 for t in p1_times[node]):
                got += 1
    r["online_expected"], r["online_got"] = exp, got
    return r


def outage_end(logs, hole):
    """Arrival of the first good read of the stopped server after it went on again (None if the
    run ended first)."""
    line = "从媒体服务器[%s]获取设备状态成功" % server_address(hole[0])
    return next((t for t, msg in logs if msg == line and t >= hole[2]), None)


def analyse_blackhole(r, logs, hole, points, patches):
    """What the driver did while one media server did not answer: its cameras' reports and
    the other servers' reads and check passes, from the stop until its first good read."""
    k, t_stop, t_cont = hole
    addr = server_address(k)
    per_server = DEVICES * CHANNELS // SERVERS
    mine = lambda node: k * per_server <= int(node[4:]) < (k + 1) * per_server
    ok_re = re.compile(r"^从媒体服务器\[([^\]]*)\]获取设备状态成功$")
    fail_prefix = "从媒体服务器[%s]获取设备状态失败" % addr
    reads = defaultdict(list)  # server -> times of its good reads
    fails = []
    for t, msg in logs:
        m = ok_re.match(msg)
        if m:
            reads[m.group(1)].append(t)
        elif msg.startswith(fail_prefix) and t >= t_stop:
            fails.append((t, msg[len(fail_prefix):].lstrip(":")))
    t_back = outage_end(logs, hole)
    t_end = t_back if t_back is not None else float("inf")
    t_fail = fails[0][0] if fails else None
    # While its reads failed (first failure to first good read) the driver must report nothing
    # for its cameras; from the stop on, any report of them that no status change explains is
    # surplus (counted by the correctness check over the whole run).
    unreadable = lambda t: t_fail is not None and t_fail <= t < t_end
    b = {"server": addr, "stop": t_stop, "cont": t_cont, "back": t_back,
         "fails": fails, "first_fail": t_fail}
    b["points_while"] = sum(1 for t, n, v in points if mine(n) and unreadable(t))
    b["points0_while"] = sum(1 for t, n, v in points if mine(n) and v == 0 and unreadable(t))
    b["patches_while"] = sum(1 for t, n, v in patches if mine(n) and unreadable(t))
    b["passes_while"] = sum(1 for ts, tl, cnt, m in r["passes"]
                            if server_of_model(m) == k and unreadable(ts))
    b["surplus_mine"] = sum(1 for n in r["surplus_nodes"] if mine(n))
    b["missing_mine"] = sum(1 for n in r["missing_nodes"] if mine(n))
    # The other servers: the longest time between two good reads, and between two check passes
    # of one model, over the gaps that overlap the window.
    win_end = t_back if t_back is not None else t_cont

    def overlapping_gaps(times):
        times = sorted(times)
        return [b_ - a for a, b_ in zip(times, times[1:]) if b_ >= t_stop and a <= win_end]
    read_gaps = [g for a, ts in reads.items() if a != addr for g in overlapping_gaps(ts)]
    starts = defaultdict(list)
    for ts, tl, cnt, m in r["passes"]:
        if server_of_model(m) != k:
            starts[m].append(ts)
    pass_gaps = [g for ts in starts.values() for g in overlapping_gaps(ts)]
    b["read_gap_max"] = max(read_gaps) if read_gaps else float("nan")
    b["pass_gap_max"] = max(pass_gaps) if pass_gaps else float("nan")
    b["pass_gap_min"] = min(pass_gaps) if pass_gaps else float("nan")
    b["others_passes"] = sum(1 for ts, tl, cnt, m in r["passes"]
                             if server_of_model(m) != k and t_stop <= ts <= win_end)
    walls = [1000 * (tl - ts) for ts, tl, cnt, m in r["passes"]
             if server_of_model(m) != k and t_stop <= ts <= win_end]
    b["others_pass_wall_max"] = max(walls) if walls else float("nan")
    return b


def gnuplot(script, out_dir):
    try:
        p = subprocess.run(["gnuplot"], input=script, text=True, cwd=out_dir,
                           capture_output=True)
    except FileNotFoundError:
        # bench/load-run installs it; the report is still written without the plots.
        print("gnuplot is missing: no plots (bench/load-run installs gnuplot-nox)",
              file=sys.stderr)
        return
    if p.returncode != 0:
        print("gnuplot: " + p.stderr, file=sys.stderr)


def goals(cameras):
    """The goals at a size: those set for 100,000 cameras, scaled by the number of cameras."""
    k = cameras / 1000.0
    return {"rss_mb": 20 + k, "peak_ratio": 1.5, "refresh_ms": 15 * k, "round_ms": 50 * k,
            "cpu_pct": 5.0}


def plot_passes(out, cameras):
    """passes.png from passes.dat, rounds.dat and refresh.dat in `out`. A refresh pass reads one
    server: its channels and its goal are one server's."""
    g = goals(cameras)
    common = 'set terminal pngcairo size 900,420 font ",10"\nset grid\nset key top left\n'
    per_server = cameras // SERVERS
    refresh_ms = goals(per_server)["refresh_ms"]
    gnuplot(common + """set output "passes.png"
set title "Check passes (%d cameras each) and refresh passes (%d channels%s)"
set xlabel "seconds since driver start"; set ylabel "milliseconds (log scale)"
set logscale y; set yrange [5:*]; set key top right
plot "passes.dat" u 1:2 w p pt 7 ps 0.6 t "check pass, wall (start line to last cache line)", \\
     "rounds.dat" u 1:4 w lp pt 9 t "check pass, CPU (round's process CPU / passes)", \\
     "refresh.dat" u 1:2 w lp pt 5 t "refresh pass, CPU of the refresh thread", \\
     "refresh.dat" u 1:4 w lp pt 4 t "refresh pass, wall (list request to success line, +-250 ms)", \\
     "rounds.dat" u 1:2 w lp pt 6 t "check round, wall (all models' passes)", \\
     %.0f w l dt 2 t "round goal %.0f ms", %.0f w l dt 3 t "refresh CPU goal %.0f ms"
""" % (PER_MODEL, per_server, "" if SERVERS == 1 else " of one of %d servers" % SERVERS,
       g["round_ms"], g["round_ms"], refresh_ms, refresh_ms), out)


def write_report(r, args, out, start, end, meta):
    t0 = start
    cameras = DEVICES * CHANNELS
    g = goals(cameras)
    with open(os.path.join(out, "rss.dat"), "w") as f:
        for t, kb in r["rss_fine"]:
            f.write("%.2f %.2f\n" % (t - t0, kb / 1024))
    with open(os.path.join(out, "proc.dat"), "w") as f:
        prev = None
        for t, cpu, rss, nth in r["proc"]:
            pct = 0.0 if prev is None else 100 * (cpu - prev[1]) / (t - prev[0])
            f.write("%.1f %.2f %.1f %d\n" % (t - t0, rss / 1024, pct, nth))
            prev = (t, cpu)
    with open(os.path.join(out, "passes.dat"), "w") as f:
        for ts, tl, cnt, model in r["passes"]:
            f.write("%.1f %.1f %d\n" % (ts - t0, 1000 * (tl - ts), model))
    with open(os.path.join(out, "refresh.dat"), "w") as f:
        for x in r["refresh"]:
            f.write("%.1f %.1f %.1f %.1f\n" % (x["t_ok"] - t0, 1000 * x["cpu"],
                                               1000 * x["cpu_all"],
                                               1000 * (x["t_ok"] - x["t_req"])))
    buckets = defaultdict(lambda: [0, 0, 0])
    for t, node, v in r["points"]:
        buckets[int((t - t0) // PERIOD)][0 if v == 1 else 1] += 1
    for t, node, v in r["patches"]:
        buckets[int((t - t0) // PERIOD)][2] += 1
    with open(os.path.join(out, "rounds.dat"), "w") as f:
        for ta, tb, n, cpu in r["rounds"]:
            f.write("%.1f %.1f %d %.1f\n" % (ta - t0, 1000 * (tb - ta), n, 1000 * cpu / n))
    with open(os.path.join(out, "reports.dat"), "w") as f:
        for k in sorted(buckets):
            f.write("%d %d %d %d\n" % (k, *buckets[k]))

    common = 'set terminal pngcairo size 900,420 font ",10"\nset grid\nset key top left\n'
    gnuplot(common + """set output "memory_cpu.png"
set title "Driver memory and CPU"
set xlabel "seconds since driver start"
set ylabel "RSS (MB)"; set y2label "CPU (%% of one core, per sample)"
set ytics nomirror; set y2tics; set yrange [0:*]; set y2range [0:*]
plot "rss.dat" u 1:2 w l lw 2 t "RSS MB (0.25 s samples)", "proc.dat" u 1:3 axes x1y2 w l t "CPU %%", \
     %.0f w l dt 2 t "RSS goal %.0f MB"
""" % (g["rss_mb"], g["rss_mb"]), out)
    plot_passes(out, cameras)
    gnuplot(common + """set output "reports.png"
set title "Points and node updates per minute"
set xlabel "minute of the run"; set ylabel "count"; set logscale y; set yrange [0.8:*]
set style data histogram; set style histogram cluster gap 1; set style fill solid 0.8
plot "reports.dat" u ($2+0.001):xtic(1) t "points state=1", "" u ($3+0.001) t "points state=0", \
     "" u ($4+0.001) t "node updates (PATCH)"
""", out)

    passes = [1000 * (tl - ts) for ts, tl, _, _ in r["passes"]]
    steady = [1000 * (tl - ts) for ts, tl, _, _ in r["passes"] if ts - t0 > 30]
    rcpu = [1000 * x["cpu"] for x in r["refresh"]]
    round_cpu = [1000 * cpu / n for ta, tb, n, cpu in r["rounds"] if ta - t0 > 30]
    # Whole rounds after start-up: every model's pass, started together.
    full = [(ta, tb, n, cpu) for ta, tb, n, cpu in r["rounds"] if ta - t0 > 30 and n == MODELS]
    round_wall = [1000 * (tb - ta) for ta, tb, n, cpu in full]
    round_cpu_all = [1000 * cpu for ta, tb, n, cpu in full]
    rwall = [1000 * (x["t_ok"] - x["t_req"]) for x in r["refresh"]]

    def stats(xs):
        if not xs:
            return "n/a"
        xs = sorted(xs)
        return "n=%d, median %.0f, max %.0f" % (len(xs), xs[len(xs) // 2], xs[-1])

    ok = lambda b: "**met**" if b else "**missed**"
    miss, surplus = r["miss"], r["surplus"]
    total_miss = sum(miss.values()) + (r["online_expected"] - r["online_got"])
    total_surplus = sum(surplus.values())
    median = lambda xs: sorted(xs)[len(xs) // 2] if xs else float("nan")
    flat = r["rss_between_second"] - r["rss_between_first"] < max(1.0, 0.02 * r["rss_between"])
    rows = [
        ("Driver RSS < %.0f MB (20 MB + 1 KB per camera), flat" % g["rss_mb"],
         "between refresh passes %.1f MB (median; max %.1f), peak %.1f MB, after the first 90 s; "
         "between passes, mean of the first half %.1f MB, second half %.1f MB" % (
             r["rss_between"], r["rss_between_max"], r["rss_peak"], r["rss_between_first"],
             r["rss_between_second"]),
         ok(r["rss_peak"] < g["rss_mb"] and flat)),
        ("Refresh-pass peak < 1.5x the level between passes",
         "%.2fx (%.1f / %.1f MB)" % (r["rss_peak"] / r["rss_between"], r["rss_peak"],
                                      r["rss_between"]),
         ok(r["rss_peak"] < g["peak_ratio"] * r["rss_between"])),
        ("Check round of all %d cameras < %.0f ms wall" % (cameras, g["round_ms"]),
         "round wall ms: %s; round CPU ms (the process less the refresh thread): %s; one pass of "
         "%d cameras, wall ms: %s (after start-up: %s), CPU ms (round's CPU / passes): %s" % (
             stats(round_wall), stats(round_cpu_all), PER_MODEL, stats(passes), stats(steady),
             stats(round_cpu)),
         ok(bool(round_wall) and max(round_wall) < g["round_ms"])),
        ("Refresh of %d channels < %.0f ms CPU" % (cameras, g["refresh_ms"]) if SERVERS == 1 else
         "Refresh of one server's %d channels < %.0f ms CPU" % (
             cameras // SERVERS, goals(cameras // SERVERS)["refresh_ms"]),
         "refresh thread CPU ms: %s (wall ms: %s)" % (stats(rcpu), stats(rwall)),
         ok(bool(rcpu) and max(rcpu) < goals(cameras // SERVERS)["refresh_ms"])),
        ("Average CPU < 5% of a core", "%.2f%% over the run, %.2f%% after the first 90 s" % (
            r["cpu_avg"], r["cpu_avg_settled"]), ok(r["cpu_avg_settled"] < 5)),
        ("Missing reports = 0", str(total_miss), ok(total_miss == 0)),
        ("Surplus reports = 0", str(total_surplus), ok(total_surplus == 0)),
    ]
    md = ["# Load run of gb28181-driver", "",
          "%s, %g minutes (%s to %s), %d cameras in %d models of %d%s, interval 1 minute, "
          "%s; machine: %d cores." % (meta["date"], args.minutes, time.strftime(
              "%H:%M:%S", time.localtime(start)), time.strftime("%H:%M:%S", time.localtime(end)),
              DEVICES * CHANNELS, MODELS, PER_MODEL,
              "" if SERVERS == 1 else
              ", on %d media servers (media-server-sim on 127.0.0.1 to 127.0.0.%d, port %d; "
              "%d cameras and %d model%s each, the models naming their server in sipHost; "
              "every simulator numbers its devices alike, so the ids repeat from server to "
              "server)" % (SERVERS, SERVERS, MEDIA_PORT, cameras // SERVERS, MODELS // SERVERS,
                           "" if MODELS == SERVERS else "s"),
              "1% of the channels flipped every minute", os.cpu_count()), "",
          "Driver: `%s` (%s build)%s. Machine load average during the run: mean %.1f, max "
          "%.1f on %d cores%s." % (os.path.relpath(meta["driver"], ROOT), meta["build_type"],
                                  ", publishing over MQTT over TLS (mosquitto's TLS listener, a "
                                  "private CA, a client certificate)" if args.mqtt_tls else "",
                                  meta["load_mean"],
                                  meta["load_max"], os.cpu_count(),
                                  " (other work shared the machine: wall times are inflated; "
                                  "CPU times are the firmer figures)"
                                  if meta["load_mean"] > os.cpu_count() else ""), "",
          "## Goals", "", "| Goal | Measured | |", "|---|---|---|"]
    md += ["| %s | %s | %s |" % row for row in rows]
    md += ["", "![memory and CPU](memory_cpu.png)", "", "![passes](passes.png)", "",
           "![reports](reports.png)", "",
           "## Correctness", "",
           "From the simulators' own records: media-server-sim `/_sim/changes` (%d status "
           "changes), the points published on `data/#` (received by mosquitto_sub: %d, of them "
           "%d with state 0), and platform-sim's request record (%d PATCHes of "
           "`custom.deviceState`)." % (r["changes"], len(r["points"]),
                                      sum(1 for p in r["points"] if p[2] == 0),
                                      len(r["patches"])), "",
           "Expected, by the state-check rules: a change to OFF gives exactly one point 0 and "
           "one node update \"0\"; a change to ON gives a point 1 (then one every period) and "
           "one node update \"1\"; each within two periods (%.0f s) of the change. Repeated "
           "offline points are suppressed and node updates come only on a status change, so "
           "any other point 0 or node update is surplus, and so is a second point 1 for a "
           "camera within half a period. A change undone within two periods need not be "
           "reported (the refresh may never see it) but may explain a report; nor need the "
           "change that undoes it, when the first got no report (it brings back the state the "
           "platform has). Changes in the last two periods of the run are not judged.%s" % (
               WINDOW, "" if "blackhole" not in r else
               " A change of the stopped server's cameras from two periods before its stop to "
               "its next good read is due within one period of that read instead."), "",
           "| | count |", "|---|---|",
           "| changes judged | %d |" % r["judged"],
           "| changes undone within two periods (not judged) | %d |" % r["unstable"],
           "| changes back to the reported state after an unreported one (not judged) | %d |" % (
               r["restored"]),
           "| changes too late to judge | %d |" % r["late"],
           "| missing point | %d |" % miss["point"],
           "| missing node update | %d |" % miss["node"],
           "| periodic online points expected / received | %d / %d |" % (
               r["online_expected"], r["online_got"]),
           "| surplus point 0 | %d |" % surplus["point"],
           "| surplus node update | %d |" % surplus["node"],
           "| surplus point 1 (twice in half a period) | %d |" % surplus["online point"],
           "| **missing / surplus** | **%d / %d** |" % (total_miss, total_surplus), ""]
    if "blackhole" in r:
        md += blackhole_section(r["blackhole"], start)
    if r["missing_examples"] or r["surplus_examples"]:
        md += ["Examples (node, time, what): missing %s; surplus %s." % (
            [(n, time.strftime("%H:%M:%S", time.localtime(t)), to, w)
             for n, t, to, w in r["missing_examples"]],
            [(n, time.strftime("%H:%M:%S", time.localtime(t)), w)
             for n, t, w in r["surplus_examples"]]), ""]
    md += ["## How it is measured", "",
           "- Memory and CPU: `/proc/<pid>/status` (VmRSS) and `/proc/<pid>/stat` (utime+stime) "
           "every 2 s; the resident set also every 0.25 s from `/proc/<pid>/statm` (`rss.dat`). "
           "\"Between passes\" is the median of the 0.25 s samples outside every refresh window "
           "(list request to one second after the success line), \"peak\" the largest inside "
           "one, both after the first 90 s.",
           "- Check round: the models' passes that start within 5 s of each other, from the "
           "first start line to the last pass's last cache line.",
           "- Check pass: from the time in the start line (`mm:ss.mmm开始检查设备状态,模型名称:…`) "
           "to the arrival of the pass's last (%d-th) `缓存通道状态` line on the driver's "
           "standard output (the log's own time field has whole seconds; the logger flushes "
           "every line, so arrival times are used). It includes writing the log lines and the "
           "points." % PER_MODEL,
           "- Refresh pass: the driver logs only its end (`从媒体服务器获取设备状态成功`). Its "
           "start is taken from media-server-sim's list-request counter, polled every 0.25 s, "
           "and its CPU is the CPU time of the refresh thread (per-thread `/proc/<pid>/task/"
           "<tid>/stat`, sampled every 0.25 s) between those two moments; the refresh thread is "
           "the thread doing the most work in most refresh windows (tid %s). Resolution is "
           "10 ms of CPU (clock ticks) and 0.25 s of wall time." % r["refresh_tid"],
           "- Check pass CPU: the models' passes start together and share the cores, "
           "so the wall time of one pass includes waiting for the others. The process's CPU "
           "time over a round (`/proc/<pid>/stat`, so threads that ended meanwhile count too, less "
           "the refresh thread's; 0.25 s samples) divided by "
           "the passes in the round is given beside it (`rounds.dat`).",
           "- Incomplete check passes (cut by the end of the run): %d." % len(
               r["incomplete_passes"]), "",
           "Raw data: `proc.dat`, `rss.dat`, `passes.dat`, `rounds.dat`, `refresh.dat`, `reports.dat`, `driver.log`, "
           "`points.txt`, `platform-requests.jsonl`, `changes.json`.", ""]
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(md))
    summary = {
        "cameras": cameras, "models": MODELS, "media_servers": SERVERS, "minutes": args.minutes,
        "rss_between": r["rss_between"], "rss_peak": r["rss_peak"],
        "rss_first": r["rss_between_first"], "rss_second": r["rss_between_second"],
        "refresh_cpu_ms": median(rcpu), "refresh_cpu_max_ms": max(rcpu) if rcpu else float("nan"),
        "refresh_wall_ms": median(rwall),
        "round_wall_ms": median(round_wall),
        "round_wall_max_ms": max(round_wall) if round_wall else float("nan"),
        "round_cpu_ms": median(round_cpu_all), "cpu_pct": r["cpu_avg_settled"],
        "missing": total_miss, "surplus": total_surplus, "judged": r["judged"],
        "load_mean": meta["load_mean"], "load_max": meta["load_max"],
        "goals_met": sum(1 for row in rows if row[2] == "**met**"), "goals": len(rows),
    }
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return rows, total_miss, total_surplus, summary


def blackhole_section(b, start):
    """The report's part on the server that did not answer."""
    at = lambda t: "n/a" if t is None else "%.0f s" % (t - start)
    fails = b["fails"]
    why = fails[0][1] if fails else ""
    nothing = b["points0_while"] == 0 and b["patches_while"] == 0 and b["passes_while"] == 0
    return ["## One media server black-holed", "",
            "media-server-sim %s was stopped with SIGSTOP at %s (seconds since the driver's start) "
            "and continued with SIGCONT at %s: meanwhile the kernel accepted its connections and "
            "nothing answered them. The driver's first failed read of it came at %s, its next "
            "good read at %s; %d failed reads in all (%s)." % (
                b["server"], at(b["stop"]), at(b["cont"]), at(b["first_fail"]), at(b["back"]),
                len(fails), why[:160] or "none"), "",
            "| | |", "|---|---|",
            "| its cameras' points while it could not be read (first failure to next good read) "
            "| %d (of them state 0: %d) |" % (b["points_while"], b["points0_while"]),
            "| its cameras' node updates meanwhile | %d |" % b["patches_while"],
            "| check passes of its models meanwhile | %d |" % b["passes_while"],
            "| its cameras with a surplus / missing report over the whole run | %d / %d |" % (
                b["surplus_mine"], b["missing_mine"]),
            "| the other servers: longest time between two good reads of one server, over the "
            "window | %.1f s |" % b["read_gap_max"],
            "| the other servers' models: check passes in the window; time between two passes of "
            "one model (shortest / longest) | %d; %.1f / %.1f s |" % (
                b["others_passes"], b["pass_gap_min"], b["pass_gap_max"]),
            "| the other servers' models: longest check pass in the window (wall) | %.0f ms |" % (
                b["others_pass_wall_max"]),
            "| **no state change for its cameras while unreadable** | **%s** |" % (
                "yes" if nothing else "no"), ""]


def shown_path(path):
    """How the report names a file: relative to the repository, never a path of the machine
    that ran it (a build folder elsewhere is named by its last part only)."""
    repo = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    real = os.path.realpath(path)
    if os.path.commonpath([repo, real]) == repo:
        return os.path.relpath(real, repo)
    parent = os.path.dirname(real)
    return os.path.join(os.path.basename(parent), os.path.basename(real)) + \
        " (outside the repository)"


def make_certs(d):
    """A private CA, a server certificate for 127.0.0.1 and a client certificate (P-256)."""
    os.makedirs(d)
    def ssl(*a):
        subprocess.check_call(["openssl"] + list(a), cwd=d, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=load CA", "-days", "2",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(ext)
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=load-" + name)
        ssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    for f in os.listdir(d):  # mosquitto reads them as its own user
        os.chmod(os.path.join(d, f), 0o644)
    return {k: os.path.join(d, k) for k in
            ("server.pem", "server.key", "client.pem", "client.key")} | {
                "ca": os.path.join(d, "ca.pem")}


def run_size(args, out, driver, psim, msim):
    """One load run at the size configure() set; writes out/report.md. Returns its summary."""
    for k in range(SERVERS):
        host = server_address(k).rsplit(":", 1)[0]
        if port_taken(MEDIA_PORT, host):
            sys.exit("load-run: %s is taken; the run's media server %d listens there. Stop "
                     "whatever listens on it (ss -ltnp 'sport = %d') and retry."
                     % (server_address(k), k + 1, MEDIA_PORT))
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="gb-load-")
    procs = []
    brokers_started = False

    def spawn(cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        procs.append(p)
        return p

    try:
        media = []
        for k in range(SERVERS):
            cmd = [msim, "--port", str(MEDIA_PORT), "--devices", str(DEVICES // SERVERS),
                   "--channels", str(CHANNELS), "--flip-percent", "1",
                   "--flip-every", str(int(PERIOD))]
            if SERVERS > 1:  # each its own flips
                cmd += ["--host", server_address(k).rsplit(":", 1)[0], "--seed", str(k + 1)]
            media.append(spawn(cmd, stdout=subprocess.PIPE, text=True))
        for m in media:
            wait_line(m, "listening", 20)
            threading.Thread(target=lambda m=m: [None for _ in m.stdout], daemon=True).start()

        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump(config_document(), f, ensure_ascii=False)
        record = os.path.join(out, "platform-requests.jsonl")
        plat = spawn([psim, "--port", "0", "--config", os.path.join(work, "config.json"),
                      "--record", record], stdout=subprocess.PIPE, text=True)
        pport = int(wait_line(plat, "listening", 20).rsplit(":", 1)[1])
        threading.Thread(target=lambda: [None for _ in plat.stdout], daemon=True).start()

        mport = int(subprocess.check_output([args.brokers, "free-port"], text=True))
        driver_mport, tls_yaml = mport, ""
        if args.mqtt_tls:
            tls = make_certs(os.path.join(work, "tls"))
            driver_mport = int(subprocess.check_output([args.brokers, "free-port"], text=True))
            subprocess.check_call([args.brokers, "start-mosquitto", work, str(mport),
                                   str(driver_mport), tls["ca"], tls["server.pem"],
                                   tls["server.key"]])
            tls_yaml = ("  tls:\n    enabled: true\n    ca: %s\n    cert: %s\n    key: %s\n" %
                        (tls["ca"], tls["client.pem"], tls["client.key"]))
        else:
            subprocess.check_call([args.brokers, "start-mosquitto", work, str(mport)])
        brokers_started = True
        points_file = open(os.path.join(out, "points.txt"), "w")
        spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mport), "-t", "data/#", "-v"],
              stdout=points_file)
        time.sleep(0.5)

        drv_dir = os.path.join(work, "driver")
        os.makedirs(os.path.join(drv_dir, "etc"))
        with open(os.path.join(drv_dir, "etc", "config.yaml"), "w") as f:
            f.write("project: load\nlog:\n  level: info\nhost: 127.0.0.1\nport: %d\n"
                    "credentials:\n  ak: guest\n  sk: guest\n"
                    "driver:\n  id: gb-load\n  name: 国标摄像头\n"
                    "mqtt:\n  host: 127.0.0.1\n  port: %d\n%s" % (pport, driver_mport, tls_yaml))
        start = time.time()
        drv = spawn([os.path.abspath(driver), "--project", "load"], cwd=drv_dir,
                    stdout=subprocess.PIPE, stderr=open(os.path.join(out, "driver.stderr"), "w"),
                    text=True)
        logs = LogReader(drv.stdout, os.path.join(out, "driver.log"))
        logs.start()
        sampler = Sampler(drv.pid, SERVERS)
        sampler.start()
        print("load-run: %d cameras in %d models on %d media server%s; driver pid %d, "
              "platform-sim :%d, mosquitto :%d, work %s; running %.1f minutes" % (
                  DEVICES * CHANNELS, MODELS, SERVERS, "s" if SERVERS > 1 else "", drv.pid,
                  pport, mport, work, args.minutes), flush=True)
        deadline = start + args.minutes * 60
        hole = None  # [server, stop time, continue time]
        if args.blackhole_server:
            hole = [args.blackhole_server - 1, start + args.blackhole_at, None]
        while time.time() < deadline:
            if drv.poll() is not None:
                print("load-run: the driver ended early with status %d" % drv.returncode,
                      file=sys.stderr)
                break
            now = time.time()
            if hole and hole[2] is None and now >= hole[1]:
                if not sampler.paused:
                    sampler.paused.add(hole[0])
                    media[hole[0]].send_signal(signal.SIGSTOP)
                    hole[1] = time.time()
                    print("load-run: media server %s stopped (SIGSTOP) for %.0f s" % (
                        server_address(hole[0]), args.blackhole_for), flush=True)
                elif now >= hole[1] + args.blackhole_for:
                    media[hole[0]].send_signal(signal.SIGCONT)
                    hole[2] = time.time()
                    sampler.paused.discard(hole[0])
                    print("load-run: media server %s continued (SIGCONT)" %
                          server_address(hole[0]), flush=True)
            step = 10
            if hole and hole[2] is None:
                step = max(0.1, min(step, (hole[1] + (args.blackhole_for if sampler.paused
                                                      else 0)) - now))
            time.sleep(min(step, max(0.1, deadline - time.time())))
            done = time.time() - start
            print("  %3.0f s  rss %.1f MB" % (done, (sampler.proc[-1][2] / 1024)
                                              if sampler.proc else 0), flush=True)
        if hole and hole[2] is None and sampler.paused:  # the run ended first
            media[hole[0]].send_signal(signal.SIGCONT)
            hole[2] = time.time()
        end = time.time()
        sampler.stop.set()
        sampler.join()
        changes = []
        for k in range(SERVERS):
            for ch in json.loads(http_get("http://%s/_sim/changes" % server_address(k), 30)):
                ch["server"] = k
                changes.append(ch)
        with open(os.path.join(out, "changes.json"), "w") as f:
            json.dump(changes, f)
        if drv.poll() is None:
            drv.send_signal(signal.SIGTERM)
            try:
                drv.wait(10)
            except subprocess.TimeoutExpired:
                drv.kill()
        logs.join(5)
        time.sleep(1)
        points_file.flush()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)  # a simulator left stopped would not stop
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if brokers_started:
            subprocess.call([args.brokers, "stop", work])
        shutil.rmtree(work, ignore_errors=True)

    points = []
    pt_re = re.compile(r'^data/[^/]+/(\S+) (\{.*\})$')
    with open(os.path.join(out, "points.txt")) as f:
        for line in f:
            m = pt_re.match(line.strip())
            if not m:
                continue
            try:
                body = json.loads(m.group(2))
                points.append((body["time"] / 1000.0, body["id"], int(body["fields"]["state"])))
            except (ValueError, KeyError, TypeError):
                pass
    patches = []
    with open(record) as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("method") != "PATCH" or not rec.get("path", "").startswith("/core/node/"):
                continue
            node = rec["path"][len("/core/node/"):]
            try:
                body = json.loads(rec["body"])
                v = body.get("custom", {}).get("deviceState")
                if v is None:
                    v = body.get("custom.deviceState")
            except (ValueError, AttributeError):
                v = None
            patches.append((rec["time"] / 1000.0, node, str(v)))

    r = analyse(start, end, logs.lines, sampler, changes, points, patches,
                hole if hole and hole[1] <= end else None)
    if hole and hole[1] <= end:
        r["blackhole"] = analyse_blackhole(r, logs.lines, hole, points, patches)
    load = sampler.load or [0.0]
    meta = {"date": time.strftime("%Y-%m-%d"), "driver": shown_path(driver),
            "build_type": args.build_type,
            "load_mean": sum(load) / len(load), "load_max": max(load)}
    rows, tm, ts, summary = write_report(r, args, out, start, end, meta)
    print("\nload-run: report in %s" % os.path.relpath(os.path.join(out, "report.md")))
    for goal, measured, verdict in rows:
        print("  %-42s %s  %s" % (goal, verdict.strip("*"), measured))
    print("  missing %d, surplus %d" % (tm, ts))
    return summary


def write_curve(summaries, out, args):
    """The cost curve over the sizes run: one table and plots in out/report.md."""
    with open(os.path.join(out, "curve.dat"), "w") as f:
        f.write("# cameras rss_between rss_peak refresh_cpu_ms refresh_wall_ms round_wall_ms "
                "round_cpu_ms cpu_pct\n")
        for x in summaries:
            f.write("%d %.2f %.2f %.1f %.1f %.1f %.1f %.3f\n" % (
                x["cameras"], x["rss_between"], x["rss_peak"], x["refresh_cpu_ms"],
                x["refresh_wall_ms"], x["round_wall_ms"], x["round_cpu_ms"], x["cpu_pct"]))
    common = 'set terminal pngcairo size 900,420 font ",10"\nset grid\nset key top left\n' \
             'set xlabel "cameras"; set xrange [0:*]; set yrange [0:*]\n'
    gnuplot(common + """set output "curve_memory.png"
set title "Driver resident memory against size"
set ylabel "MB"
plot "curve.dat" u 1:2 w lp pt 7 lw 2 t "between refresh passes", \
     "curve.dat" u 1:3 w lp pt 5 t "peak during a refresh pass", \
     20 + x / 1000.0 w l dt 2 t "goal: 20 MB + 1 KB per camera"
""", out)
    gnuplot(common + """set output "curve_time.png"
set title "Refresh pass and check round against size"
set ylabel "milliseconds"
plot "curve.dat" u 1:4 w lp pt 7 t "refresh pass, refresh-thread CPU", \
     "curve.dat" u 1:5 w lp pt 6 t "refresh pass, wall", \
     "curve.dat" u 1:6 w lp pt 5 t "check round of all cameras, wall", \
     "curve.dat" u 1:7 w lp pt 4 t "check round of all cameras, CPU", \
     x * 0.05 w l dt 2 t "round goal 50 ms per 1,000", x * 0.015 w l dt 3 t "refresh goal 15 ms per 1,000"
""", out)
    # Slope of the memory between passes: what one camera costs beyond the base.
    slope = base = float("nan")
    if len(summaries) >= 2:
        xs = [x["cameras"] for x in summaries]
        ys = [x["rss_between"] for x in summaries]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        sxx = sum((a - mx) ** 2 for a in xs)
        if sxx:
            slope = sum((a - mx) * (b - my) for a, b in zip(xs, ys)) / sxx
            base = my - slope * mx
    per_k = lambda v, n: v * 1000.0 / n
    md = ["# Load run of gb28181-driver: cost curve", "",
          "%s; %s minutes at each size; %d models; 8 channels a device; interval 1 minute; 1%% of "
          "the channels flipped every minute; machine: %d cores. Each size has its own report "
          "(linked below) with plots over time and the raw data." % (
              time.strftime("%Y-%m-%d"), args.minutes, summaries[0]["models"] if summaries else 0,
              os.cpu_count()), "",
          "| cameras | RSS between passes (MB) | RSS peak (MB) | peak / between | refresh CPU "
          "(ms, median) | refresh CPU per 1,000 | refresh wall (ms) | check round wall (ms, "
          "median / max) | round wall per 1,000 | round CPU (ms) | round CPU per 1,000 | "
          "driver CPU (% of a core) | missing / surplus | load avg (mean / max) | goals met |",
          "|" + "---|" * 15]
    for x in summaries:
        n = x["cameras"]
        md.append("| [%d](%s) | %.1f | %.1f | %.2f | %.0f | %.1f | %.0f | %.0f / %.0f | %.1f | "
                  "%.0f | %.1f | %.2f | %d / %d | %.1f / %.1f | %d of %d |" % (
                      n, "cameras-%d/report.md" % n, x["rss_between"], x["rss_peak"],
                      x["rss_peak"] / x["rss_between"], x["refresh_cpu_ms"],
                      per_k(x["refresh_cpu_ms"], n), x["refresh_wall_ms"], x["round_wall_ms"],
                      x["round_wall_max_ms"], per_k(x["round_wall_ms"], n), x["round_cpu_ms"],
                      per_k(x["round_cpu_ms"], n), x["cpu_pct"], x["missing"], x["surplus"],
                      x["load_mean"], x["load_max"], x["goals_met"], x["goals"]))
    md += ["", "Memory between passes, fitted over the sizes: %.1f MB base + %.2f KB per camera "
           "(goal: under 1 KB per camera, under 120 MB at 100,000)." % (base, slope * 1024), "",
           "![memory](curve_memory.png)", "", "![time](curve_time.png)", "",
           "Goals, scaled to the size from those set for 100,000 cameras: RSS under 20 MB + 1 KB "
           "per camera and flat; the peak of a refresh pass under 1.5x the level between passes; "
           "refresh-thread CPU under 15 ms per 1,000 channels; a check round of all cameras "
           "under 50 ms wall per 1,000; driver CPU under 5% of one core; 0 missing, 0 surplus. "
           "Wall times depend on what else the machine ran (load average in the table).", "",
           "Raw data: `curve.dat`, and each size's `summary.json`.", ""]
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(md))
    print("\nload-run: curve in %s" % os.path.relpath(os.path.join(out, "report.md")))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cameras", type=int, default=10000)
    ap.add_argument("--models", type=int, default=10)
    ap.add_argument("--media-servers", type=int, default=1,
                    help="media-server-sim processes on 127.0.0.1 to 127.0.0.N (default 1, whose "
                         "models name no sipHost)")
    ap.add_argument("--blackhole-server", type=int, default=0,
                    help="stop the media server of this number (1 to N) with SIGSTOP ...")
    ap.add_argument("--blackhole-at", type=float, default=120,
                    help="... this many seconds after the driver's start (default 120) ...")
    ap.add_argument("--blackhole-for", type=float, default=180,
                    help="... for this many seconds (default 180), then SIGCONT")
    ap.add_argument("--mqtt-tls", action="store_true",
                    help="the driver's MQTT connection over TLS (a private CA, client certificate)")
    ap.add_argument("--curve", action="store_true")
    ap.add_argument("--check", action="store_true", help="only check the sizes")
    ap.add_argument("--minutes", type=float, default=None,
                    help="minutes at each size (default 10; 5 with --curve)")
    ap.add_argument("--out", default="load-report")
    ap.add_argument("--build", required=True)
    ap.add_argument("--brokers", required=True)
    ap.add_argument("--build-type", default="RelWithDebInfo")
    args = ap.parse_args()
    if args.minutes is None:
        args.minutes = 5.0 if args.curve else 10.0
    sizes = CURVE if args.curve else (args.cameras,)
    try:
        for n in sizes:
            configure(n, args.models, args.media_servers)
        if not 0 <= args.blackhole_server <= args.media_servers:
            raise ValueError("--blackhole-server must be 1 to --media-servers")
    except ValueError as e:
        sys.exit("load-run: %s" % e)
    if args.check:
        return
    driver = os.path.join(args.build, "gb28181-driver")
    psim = os.path.join(args.build, "tools/platform_sim/platform-sim")
    msim = os.path.join(args.build, "tools/media_server_sim/media-server-sim")
    for p in (driver, psim, msim):
        if not os.access(p, os.X_OK):
            sys.exit("load-run: %s is missing" % p)
    out = os.path.abspath(args.out)
    if not args.curve:
        configure(args.cameras, args.models, args.media_servers)
        run_size(args, out, driver, psim, msim)
        return
    summaries = []
    for n in sizes:
        configure(n, args.models, args.media_servers)
        summaries.append(run_size(args, os.path.join(out, "cameras-%d" % n), driver, psim, msim))
        os.makedirs(out, exist_ok=True)
        write_curve(summaries, out, args)  # after every size: a cut run still has its curve


if __name__ == "__main__":
    main()
