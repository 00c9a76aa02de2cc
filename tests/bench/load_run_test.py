#!/usr/bin/env python3
"""bench/load_run.py: the report names files relative to the repository, never by a path of the
machine that wrote it (the report is committed under docs/load-run/); the cameras are spread
over the media servers as the simulators number them, and one server keeps today's document."""
import importlib.util
import os
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
module_spec = importlib.util.spec_from_file_location("load_run", os.path.join(REPO, "bench", "load_run.py"))
load_run = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(load_run)


class ShownPath(unittest.TestCase):
    def test_paths(self):
        outside = tempfile.mkdtemp(prefix="gb-load-test-")
        self.addCleanup(os.rmdir, outside)
        cases = [
            # (path given to the report, how the report shows it)
            (os.path.join(REPO, "build-load", "gb28181-driver"), "build-load/gb28181-driver"),
            (os.path.join(REPO, "build", "..", "build-x", "gb28181-driver"),
             "build-x/gb28181-driver"),
            (os.path.join(outside, "gb28181-driver"),
             os.path.basename(outside) + "/gb28181-driver (outside the repository)"),
        ]
        for given, want in cases:
            with self.subTest(given=given):
                shown = load_run.shown_path(given)
                self.assertEqual(shown, want)
                self.assertNotIn(REPO, shown)

    def test_relative_path_from_elsewhere(self):
        # bench/load-run passes the build folder as the user typed it, from any directory.
        old = os.getcwd()
        self.addCleanup(os.chdir, old)
        os.chdir(os.path.join(REPO, "bench"))
        self.assertEqual(load_run.shown_path("../build-load/gb28181-driver"),
                         "build-load/gb28181-driver")


class MediaServers(unittest.TestCase):
    def tearDown(self):
        load_run.configure(10000, 10, 1)

    def test_layout(self):
        cases = [
            # (cameras, models, servers)
            (800, 4, 1),
            (800, 4, 2),
            (800, 4, 4),
            (100000, 20, 20),
        ]
        for cameras, models, servers in cases:
            with self.subTest(cameras=cameras, models=models, servers=servers):
                load_run.configure(cameras, models, servers)
                doc = load_run.config_document()
                per_server = cameras // servers
                seen = set()
                count = {}
                for m, model in enumerate(doc):
                    settings = model["device"]["settings"]
                    if servers == 1:
                        # The default server: the model names none, as before.
                        self.assertNotIn("sipHost", settings)
                        host = load_run.server_address(0)
                    else:
                        host = settings["sipHost"]
                    for dev in model["devices"]:
                        i = int(dev["id"][4:])
                        k, sip_id, sip_channel = load_run.place(i)
                        # The model names the server that lists the camera...
                        self.assertEqual(host, load_run.server_address(k))
                        self.assertEqual((sip_id, sip_channel), (dev["device"]["settings"]["sipId"],
                                                                 dev["device"]["settings"]["sipChannel"]))
                        # ... whose simulator numbers its devices from 1: the camera is one of
                        # its channels (media-server-sim --devices cameras/servers/8).
                        d = int(sip_id[-6:]) - 1
                        c = int(sip_channel[-6:]) - 1 - d * load_run.CHANNELS
                        self.assertLess(d, per_server // load_run.CHANNELS)
                        self.assertTrue(0 <= c < load_run.CHANNELS)
                        self.assertNotIn((k, sip_id, sip_channel), seen)
                        seen.add((k, sip_id, sip_channel))
                        count[k] = count.get(k, 0) + 1
                self.assertEqual(len(seen), cameras)
                self.assertEqual(count, {k: per_server for k in range(servers)})

    def test_one_server_is_the_old_document(self):
        # 127.0.0.1:8081 and the same ids as before there were several servers.
        load_run.configure(800, 4, 1)
        self.assertEqual(load_run.server_address(0), "127.0.0.1:8081")
        self.assertEqual(load_run.place(799), (0, "34020000001180000100", "34020000001310000800"))

    def test_sizes_refused(self):
        # Servers not dividing the models, none, a server holding part of a device, more
        # servers than models.
        for cameras, models, servers in [(800, 4, 3), (800, 4, 0), (120, 10, 10), (800, 4, 8)]:
            with self.subTest(cameras=cameras, models=models, servers=servers):
                with self.assertRaises(ValueError):
                    load_run.configure(cameras, models, servers)


class Blackhole(unittest.TestCase):
    """What the report says about a server that stopped answering: a report of its cameras while
    its reads failed is a fault; the other servers' reads and passes are timed across it."""

    def tearDown(self):
        load_run.configure(10000, 10, 1)

    def test_window(self):
        load_run.configure(32, 2, 2)  # model 0 on 127.0.0.1 (cam-000000..15), 1 on 127.0.0.2
        ok = "从媒体服务器[%s]获取设备状态成功"
        bad = "从媒体服务器[127.0.0.2:8081]获取设备状态失败:Operation timed out"
        logs = sorted([(t, ok % "127.0.0.1:8081") for t in (60, 120, 180, 240, 300)] +
                      [(60, ok % "127.0.0.2:8081"), (130, bad), (200, bad), (270, bad),
                       (330, ok % "127.0.0.2:8081")])
        passes = [(t, t + 0.1, 16, 0) for t in (65, 125, 185, 245, 305)] + [(65, 65.1, 16, 1)]
        hole = [1, 100, 280]
        cases = [
            # (points, patches, expected state changes while unreadable)
            ([], [], (0, 0)),
            # Before the first failed read the cached list still holds: not counted.
            ([(90, "cam-000016", 1), (95, "cam-000017", 0)], [(95, "cam-000017", "0")], (0, 0)),
            # The other server's cameras report as usual.
            ([(150, "cam-000001", 0)], [(150, "cam-000001", "0")], (0, 0)),
            ([(150, "cam-000016", 0)], [], (1, 0)),
            ([], [(329, "cam-000031", "1")], (0, 1)),
            # After the next good read, reports are the usual ones again.
            ([(331, "cam-000016", 0)], [(331, "cam-000016", "0")], (0, 0)),
        ]
        for points, patches, (want_points, want_patches) in cases:
            with self.subTest(points=points, patches=patches):
                r = {"passes": passes, "surplus_nodes": set(), "missing_nodes": set()}
                b = load_run.analyse_blackhole(r, logs, hole, points, patches)
                self.assertEqual((b["points0_while"], b["patches_while"]),
                                 (want_points, want_patches))
                self.assertEqual((b["first_fail"], b["back"], len(b["fails"])), (130, 330, 3))
                self.assertEqual(b["read_gap_max"], 60)
                self.assertEqual((b["pass_gap_min"], b["pass_gap_max"]), (60, 60))
                self.assertEqual(b["passes_while"], 0)


if __name__ == "__main__":
    sys.exit(unittest.main())
