"""Health events of the real binary against a private sound server
(scripts/pulse-test-server): the microphone muted at the server is reported
within 4 s and its end with "ok"; the app's playback ending is reported as
"gone" once 10 s have passed without it.

With PULSE_TEST_SERVER=pipewire the same tests run against PipeWire +
WirePlumber + pipewire-pulse.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from ear import EarProcess, start_sound_server, stop_sound_server
from test_pulse_apps import FLAVOUR, installed, until


@unittest.skipUnless(installed(), f"needs the {FLAVOUR} sound server tools and flite")
class Health(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-health-", dir="/tmp")
        cls.env = start_sound_server(cls.dir + "/server")
        cls.tone = os.path.join(cls.dir, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", cls.tone,
                        "synth", "60", "sine", "440", "vol", "0.3"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        stop_sound_server(cls.dir + "/server")
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.children = []

    def tearDown(self):
        self.pactl("set-source-mute", "mic", "0")
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def play(self, name, app_id, device=None):
        """A player of the tone, with a short buffer so it is heard at once."""
        args = ["paplay", "--client-name=" + name, "--latency-msec=50"]
        args += (["--device=" + device] if device else []) + [self.tone]
        child = subprocess.Popen(args, env=dict(self.env, PULSE_PROP="application.id=" + app_id),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def playing(self, pid):
        out = subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        return any(s["properties"].get("application.process.id") == str(pid) and not s["corked"]
                   for s in json.loads(out or "[]"))

    def session(self):
        """A meeting session with health events on an app playing the tone,
        someone's voice (the tone) in the microphone all along."""
        voice = self.play("Voice", "org.example.voice", device="micsink")
        app = self.play("Zoom", "us.zoom.xos")
        until(lambda: self.playing(voice.pid) and self.playing(app.pid), "the players' streams")
        ear = EarProcess(env=self.env)
        self.addCleanup(ear.__exit__, None, None, None)
        ear.hello()
        ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US", "health": True})
        started = ear.wait_for("started")
        self.assertIs(started["health"], True)
        return ear, app

    def health(self, ear, track, state, timeout):
        return ear.wait_for("health", lambda e: e["track"] == track and e["state"] == state, timeout=timeout)

    def end(self, ear):
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        ear.finish()
        events = [json.loads(l) for l in ear.seen]
        self.assertEqual([e for e in events if e["ev"] == "error"], [])
        return [e for e in events if e["ev"] == "health"]

    def test_a_microphone_muted_at_the_server_is_reported_and_its_end_too(self):
        ear, _ = self.session()
        muted_at = time.monotonic()
        self.pactl("set-source-mute", "mic", "1")
        muted = self.health(ear, "mic", "muted", timeout=10)
        self.assertLessEqual(time.monotonic() - muted_at, 4.0)
        self.pactl("set-source-mute", "mic", "0")
        ok = self.health(ear, "mic", "ok", timeout=10)
        self.assertGreaterEqual(ok["t"], muted["t"])
        reports = self.end(ear)
        # Each change once; nothing before the mute.
        self.assertEqual([(e["track"], e["state"]) for e in reports], [("mic", "muted"), ("mic", "ok")])

    def test_the_apps_playback_ending_is_reported_as_gone_after_10_s(self):
        ear, app = self.session()
        app.kill()
        app.wait()
        ended_at = time.monotonic()
        self.health(ear, "sys", "gone", timeout=30)
        waited = time.monotonic() - ended_at
        self.assertGreaterEqual(waited, 10.0)
        self.assertLessEqual(waited, 13.0)
        reports = self.end(ear)
        self.assertEqual([(e["track"], e["state"]) for e in reports], [("sys", "gone")])


if __name__ == "__main__":
    unittest.main()
