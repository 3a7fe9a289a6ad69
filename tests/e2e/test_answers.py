"""Every command read gets its answer before the process ends: a `list`
piped in and then the end of input (the first thing a newcomer tries), a
`list` followed by `quit`, and a flood of lists followed by `quit`; with no
sound server and against a private one."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from ear import DEFAULT_TIMEOUT, binary_path, start_sound_server, stop_sound_server

LIST = b'{"cmd":"list"}\n'
QUIT = b'{"cmd":"quit"}\n'
TRIES = 20
FLOOD = 20_000


def run(env, data):
    """Runs the binary with `data` as its whole input; returns its events
    after `hello`."""
    done = subprocess.run([binary_path()], input=data, capture_output=True, env=env, timeout=DEFAULT_TIMEOUT)
    if done.returncode != 0 or done.stderr:
        raise AssertionError(f"status {done.returncode}, stderr {done.stderr[:2000]!r}")
    lines = done.stdout.split(b"\n")
    if lines[-1] != b"":
        raise AssertionError(f"last line unterminated: {lines[-1][:200]!r}")
    events = [json.loads(line) for line in lines[:-1]]
    if not events or events[0]["ev"] != "hello":
        raise AssertionError(f"no hello first: {done.stdout[:200]!r}")
    return events[1:]


class Answers:
    env = None

    def assert_lists_answered(self, data, count):
        events = run(self.env, data)
        self.assertEqual([e["ev"] for e in events], ["apps"] * count)
        return events

    def test_list_then_end_of_input(self):
        for attempt in range(TRIES):
            with self.subTest(attempt=attempt):
                self.assert_lists_answered(LIST, 1)

    def test_list_then_quit(self):
        for attempt in range(TRIES):
            with self.subTest(attempt=attempt):
                self.assert_lists_answered(LIST + QUIT, 1)

    def test_a_flood_of_lists_then_quit(self):
        self.assert_lists_answered(LIST * FLOOD + QUIT, FLOOD)

    def test_commands_after_quit_are_not_waited_for(self):
        # The stop before the quit is answered; what comes after it may or
        # may not be, and the process still ends.
        events = run(self.env, b'{"cmd":"stop"}\n' + QUIT + LIST * 100)
        self.assertEqual(events[0], {"ev": "stopped", "seconds": 0})
        self.assertEqual({e["ev"] for e in events[1:]} - {"apps"}, set())


class WithoutSoundServer(Answers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-none-", dir="/tmp")
        cls.env = dict(os.environ, PULSE_SERVER="unix:" + cls.dir + "/none", XDG_RUNTIME_DIR=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_list_is_empty(self):
        self.assertEqual(run(self.env, LIST), [{"apps": [], "ev": "apps"}])


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("pactl"), "needs pulseaudio")
class WithSoundServer(Answers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-ans-", dir="/tmp")
        cls.env = start_sound_server(cls.dir + "/server")

    @classmethod
    def tearDownClass(cls):
        stop_sound_server(cls.dir + "/server")
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_list_holds_the_process_itself(self):
        events = self.assert_lists_answered(LIST, 1)
        self.assertIn("net.ostrel.ear", [a["bundle"] for a in events[0]["apps"]])


if __name__ == "__main__":
    unittest.main()
