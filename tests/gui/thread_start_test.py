#!/usr/bin/python3
"""The program started while none of its own threads can be had: it names what could not start on
standard error and exits with 101, never with a signal.

Run by CTest inside `xvfb-run -a dbus-run-session`: argv[1] is the tests' build of the program,
argv[2] the thread-start shim (tests/gui/thread_start_shim.cpp). Should the program start after all,
it would take the fixed ports 8765 and 6010 on loopback."""

import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/quorvalink-helper-test"
THREAD_START_SHIM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/libqv_thread_start_shim.so"
FATAL_START_EXIT_CODE = 101


class NoThreadAtStartTest(unittest.TestCase):
    def run_refusing(self, refuse):
        with tempfile.TemporaryDirectory(prefix="qv-gui-") as root:
            asan = os.environ.get("ASAN_OPTIONS", "")
            env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                       XDG_DATA_HOME=os.path.join(root, "data"), XDG_STATE_HOME=os.path.join(root, "state"),
                       LOCALAPPDATA=os.path.join(root, "local"), LD_PRELOAD=THREAD_START_SHIM,
                       QV_REFUSE_THREADS=refuse,
                       ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
            # A program that started after all is ended by its pid when the bound passes.
            return subprocess.run([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True, timeout=120)

    def test_what_could_not_start_is_named_and_the_exit_is_101(self):
        rows = [
            ("program", "unable to create thread with 8MiB stack: Resource temporarily unavailable"),
            ("std", "error while running Quorvalink Helper: could not start the runtime's worker threads: "
                    "Resource temporarily unavailable"),
        ]
        for refuse, line in rows:
            with self.subTest(refuse=refuse):
                ended = self.run_refusing(refuse)
                self.assertEqual(ended.returncode, FATAL_START_EXIT_CODE, ended.stderr)
                self.assertIn(line, ended.stderr.splitlines(), ended.stderr)


if __name__ == "__main__":
    unittest.main()
