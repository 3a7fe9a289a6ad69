"""Faults from outside, against the real backends: the sound server dying and
coming back during a meeting, the tapped app exiting, the default microphone
changing, the parent closing either pipe, and start/stop churn. The process
must never crash, hang, write anything but well-formed events, run two
sessions at once or leave a record stream behind on the server.

Each test class has its own private PulseAudio daemon (scripts/pulse-test-
server); the fake meeting app is a player announcing itself as a meeting
app, and the microphone hears whatever is played into the daemon's "micsink"
(tones for levels, a flite sentence for a transcript).
"""

import json
import os
import re
import shutil
import select
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from ear import DEFAULT_TIMEOUT, Changes, EarProcess, start_sound_server, stop_sound_server

APP_PROPS = "application.id=us.zoom.Zoom application.name=Zoom"

# Every event these runs may write, and the parts an error may name.
SESSION_EVENTS = {"assets", "error", "level", "line", "started", "stopped", "apps"}
ERROR_PLACES = {"mic", "tap", "speech", "cmd"}


def wait_exit(pid, timeout=DEFAULT_TIMEOUT):
    """Awaits the end of a process that is not our child, through a pidfd."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        if not select.select([fd], [], [], timeout)[0]:
            raise AssertionError(f"process {pid} still running after {timeout} s")
    finally:
        os.close(fd)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class SoundServer:
    """A private headless PulseAudio daemon that a test may kill and restart
    in the same directory (so at the same socket)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-faults-", dir="/tmp")
        self.env = None
        self.changes = None
        self.start()

    def start(self):
        env = start_sound_server(self.dir)
        self.env = env
        self.pid = int(env["PULSE_TEST_PID"])
        if self.changes:
            self.changes.close()
        self.changes = Changes(env)

    def until(self, predicate, what="condition"):
        return self.changes.until(predicate, what=what)

    def kill(self):
        """Kills the daemon outright, as a crash would."""
        os.kill(self.pid, signal.SIGKILL)
        wait_exit(self.pid)
        self.changes.close()

    def running(self):
        return alive(self.pid)

    def close(self):
        self.changes.close()
        stop_sound_server(self.dir)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def listed(self, kind):
        return json.loads(self.pactl("-f", "json", "list", kind) or "[]")

    def record_streams(self):
        """The indices of every record stream on the server."""
        return {s["index"] for s in self.listed("source-outputs")}

    def stream_sources(self):
        """Record stream index -> the name of the source it records."""
        names = {s["index"]: s["name"] for s in self.listed("sources")}
        return {s["index"]: names.get(s["source"]) for s in self.listed("source-outputs")}

    def has_playback_of(self, pid):
        return any(s["properties"].get("application.process.id") == str(pid)
                   for s in self.listed("sink-inputs"))


def make_sentence(workdir):
    """A flite sentence, for transcripts."""
    raw = os.path.join(workdir, "sentence-raw.wav")
    subprocess.run(["flite", "-voice", "kal16", "-t", SENTENCE, "-o", raw], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sentence = os.path.join(workdir, "sentence.wav")
    # A second of silence first: a stream moved onto a new source may miss
    # its first moments.
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", sentence, "pad", "1", "1"], check=True)
    return sentence


SENTENCE = "Good morning everyone, thanks for joining the weekly planning meeting."


def words(text):
    return re.findall(r"[a-z']+", text.lower())


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("paplay"), "needs pulseaudio and paplay")
class FaultCase(unittest.TestCase):
    """One private server per class, fresh audio files, and helpers to run
    the fake apps and the binary against it."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="ostrel-faults-audio-")
        cls.sentence = make_sentence(cls.workdir)
        cls.server = SoundServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        if not self.server.running():
            self.server.start()
        self.players = []
        self.baseline = self.server.record_streams()

    def tearDown(self):
        for p in self.players:
            if p.poll() is None:
                p.kill()
            p.wait()

    def play(self, path=None, device=None, app=False):
        """A player of the file at `path`, or of a tone that lasts as long as
        the test; as the meeting app it carries the app's properties and is
        awaited until the server has its stream."""
        env = dict(self.server.env)
        args = ["paplay"] if path else ["pacat", "--raw", "--rate=16000", "--channels=1", "--format=s16le"]
        if app:
            env["PULSE_PROP"] = APP_PROPS
            args += ["--client-name", "Zoom"]
        if device:
            args += ["--device", device]
        tone = None
        if not path:
            tone = subprocess.Popen(["sox", "-n", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                                     "-e", "signed", "-", "synth", "3600", "sine", "440", "vol", "0.5"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.players.append(tone)
        p = subprocess.Popen(args + ([path] if path else []), env=env, stdin=tone.stdout if tone else None,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if tone:
            tone.stdout.close()  # the player holds it now
        self.players.append(p)
        if app:
            self.server.until(lambda: self.server.has_playback_of(p.pid), what="the app's stream")
        return p

    def play_both(self):
        """Tones from the meeting app and into the microphone; the app."""
        self.play(device="micsink")
        return self.play(app=True)

    def ear(self, **kwargs):
        ear = EarProcess(env=self.server.env, **kwargs)
        self.addCleanup(ear.__exit__, None, None, None)
        return ear

    def start_meeting(self, ear, app):
        ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"})
        started = ear.wait_for("started")
        self.assertEqual(started["tapped"], [f"Zoom#{app.pid} us.zoom.Zoom"])
        return started

    def wait_levels(self, ear, mic=False, sys=False):
        """Awaits a level event showing sound on the named sources."""
        return ear.wait_for("level", lambda e: (not mic or e["mic"] > 0.1) and (not sys or e["sys"] > 0.1))

    def assert_back_to_baseline(self):
        self.server.until(lambda: self.server.record_streams() == self.baseline,
              what=f"record streams back to {sorted(self.baseline)}")

    def assert_well_formed(self, ear):
        """Every line seen is one event of the catalogue; errors name a part."""
        for line in ear.seen:
            event = json.loads(line)
            self.assertIn(event["ev"], SESSION_EVENTS | {"hello"}, line)
            if event["ev"] == "error":
                self.assertIn(event["where"], ERROR_PLACES, line)

    def stop_and_end(self, ear):
        """Stops the session, checks the server is left as it was, ends the
        process and checks everything it wrote."""
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        self.assert_back_to_baseline()
        ear.finish()
        self.assert_well_formed(ear)

    def session_events(self, ear):
        return [json.loads(l)["ev"] for l in ear.seen if json.loads(l)["ev"] in ("started", "stopped")]


class ServerLoss(FaultCase):
    def test_server_killed_and_restarted_during_a_meeting(self):
        ear = self.ear()
        ear.hello()
        app = self.play_both()
        self.start_meeting(ear, app)
        self.wait_levels(ear, mic=True, sys=True)

        self.server.kill()
        # Still alive and writing: the meter goes on (its levels keep the last
        # value heard, the silence of a source that delivers nothing).
        for _ in range(4):
            ear.wait_for("level")
        self.assertIsNone(ear.proc.poll())

        self.server.start()
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")

        # A new session on the new server captures both sources.
        self.baseline = self.server.record_streams()
        app = self.play_both()
        self.start_meeting(ear, app)
        self.wait_levels(ear, mic=True, sys=True)
        self.stop_and_end(ear)
        self.assertEqual(self.session_events(ear), ["started", "stopped"] * 2)

    def test_server_down_at_stop_and_start(self):
        ear = self.ear()
        ear.hello()
        app = self.play(app=True)
        self.start_meeting(ear, app)
        self.server.kill()
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")

        # No server: the start fails in words and is stopped again.
        ear.send({"cmd": "start", "mode": "mic", "locale": "en_US"})
        error = ear.wait_for("error")
        self.assertEqual(error["where"], "mic")
        ear.wait_for("stopped")
        ear.send({"cmd": "stop"})
        self.assertEqual(ear.read_line(), b'{"ev":"stopped","seconds":0}')

        self.server.start()
        self.baseline = self.server.record_streams()
        self.play(device="micsink")
        ear.send({"cmd": "start", "mode": "mic", "locale": "en_US"})
        ear.wait_for("started")
        self.wait_levels(ear, mic=True)
        self.stop_and_end(ear)
        self.assertEqual(self.session_events(ear), ["started", "stopped", "stopped", "stopped", "started", "stopped"])


class TappedAppExit(FaultCase):
    def test_app_exiting_mid_session(self):
        ear = self.ear()
        ear.hello()
        app = self.play(app=True)
        self.start_meeting(ear, app)
        self.wait_levels(ear, sys=True)
        during = self.server.record_streams()
        self.assertEqual(len(during - self.baseline), 2)  # microphone and tap

        app.terminate()
        app.wait()
        # The tap lets go of the app's stream; the microphone carries on.
        self.server.until(lambda: len(self.server.record_streams() - self.baseline) == 1,
                          what="the tap's stream released")
        self.play(device="micsink")
        self.wait_levels(ear, mic=True)
        self.stop_and_end(ear)
        self.assertNotIn(b'"error"', b"".join(ear.seen))


class MicrophoneChange(FaultCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A second microphone of another format, fed by a sink of its own.
        cls.server.pactl("load-module", "module-null-sink", "sink_name=micsink2", "rate=16000", "channels=1",
                         "sink_properties=device.description=SecondFeed")
        cls.server.pactl("load-module", "module-remap-source", "source_name=mic2", "master=micsink2.monitor",
                         "source_properties=device.description=SecondMicrophone")

    def test_default_microphone_changes_during_a_session(self):
        ear = self.ear()
        ear.hello()
        ear.send({"cmd": "start", "mode": "mic", "locale": "en_US"})
        ear.wait_for("started")
        mine = lambda: {source for index, source in self.server.stream_sources().items()
                        if index not in self.baseline}
        self.server.until(lambda: mine() == {"mic"}, what="a stream on the first microphone")

        self.server.pactl("set-default-source", "mic2")
        self.server.until(lambda: mine() == {"mic2"}, what="the stream moved to the new microphone")
        self.play(self.sentence, device="micsink2")
        self.wait_levels(ear, mic=True)
        final = ear.wait_for("line", lambda e: e["final"] and e["track"] == "mic" and e["text"])
        heard = set(words(final["text"]))
        expected = set(words(SENTENCE))
        self.assertGreaterEqual(len(heard & expected), len(expected) // 2, final)

        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        self.server.pactl("set-default-source", "mic")
        self.assert_back_to_baseline()
        ear.finish()
        self.assert_well_formed(ear)


class ParentPipes(FaultCase):
    def test_parent_closing_stdout_during_a_session(self):
        ear = self.ear(capture_stdout=False)
        app = self.play_both()
        ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"})
        self.server.until(lambda: len(self.server.record_streams() - self.baseline) == 2,
                          what="the session's streams")
        ear.close_stdout()
        # Nothing to await: every event now fails to be written, and what is
        # checked is that nothing happens. Six meter periods of failing writes.
        time.sleep(1.5)
        self.assertIsNone(ear.proc.poll())
        ear.send({"cmd": "list"})
        ear.send({"cmd": "stop"})
        self.assert_back_to_baseline()
        ear.finish()

    def test_parent_closing_stdin_during_a_session(self):
        ear = self.ear()
        ear.hello()
        app = self.play(app=True)
        self.start_meeting(ear, app)
        self.wait_levels(ear, sys=True)
        rest = [json.loads(l) for l in ear.finish()]
        # The end of input stops the session; `stopped` is its last event.
        session = [e["ev"] for e in rest if e["ev"] in ("started", "stopped", "error")]
        self.assertEqual(session, ["stopped"])
        self.assertEqual(rest[-1]["ev"], "stopped")
        self.assert_back_to_baseline()

    def test_parent_closing_both_pipes_during_a_session(self):
        ear = self.ear(capture_stdout=False)
        ear.send({"cmd": "start", "mode": "mic", "locale": "en_US"})
        self.server.until(lambda: len(self.server.record_streams() - self.baseline) == 1,
                          what="the session's stream")
        ear.close_stdout()
        ear.finish()
        self.assert_back_to_baseline()


class Churn(FaultCase):
    def test_fifty_start_stop_pairs(self):
        ear = self.ear()
        ear.hello()
        app = self.play_both()
        for i in range(50):
            ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"})
            ear.wait_for("started")
            ear.send({"cmd": "stop"})
            ear.wait_for("stopped")
        self.assert_back_to_baseline()
        ear.finish()
        self.assert_well_formed(ear)
        self.assertNotIn(b'"error"', b"".join(ear.seen))
        self.assertEqual(self.session_events(ear), ["started", "stopped"] * 50)

    def test_overlapping_starts(self):
        """Starts of both modes and a stop sent in one burst: each start stops
        the session before it, so sessions never overlap, and once all have
        started and a stop follows, none is left on the server."""
        ear = self.ear()
        ear.hello()
        app = self.play(app=True)
        count = 12
        for i in range(count):
            ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"} if i % 3
                     else {"cmd": "start", "mode": "mic", "locale": "en_US"})
            if i == count // 2:
                ear.send({"cmd": "stop"})
        for _ in range(count):
            ear.wait_for("started")
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        self.assert_back_to_baseline()

        events = [json.loads(l) for l in ear.seen + ear.finish()]
        self.assert_well_formed(ear)
        self.assertEqual([e for e in events if e["ev"] == "error"], [])
        running = False
        for e in events:
            if e["ev"] == "started":
                self.assertFalse(running, "a session started while another ran")
                running = True
            elif e["ev"] == "stopped":
                running = False
        self.assertFalse(running)
        session = [e["ev"] for e in events if e["ev"] in ("started", "stopped")]
        self.assertEqual(session.count("started"), count)
        # One `stopped` per session, and one more when a stop found none.
        self.assertIn(session.count("stopped"), (count, count + 1))

if __name__ == "__main__":
    unittest.main()
