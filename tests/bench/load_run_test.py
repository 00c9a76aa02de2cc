#!/usr/bin/env python3
"""bench/load_run.py: the report names files relative to the repository, never by a path of the
machine that wrote it (the report is committed under docs/load-run/)."""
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


if __name__ == "__main__":
    sys.exit(unittest.main())
