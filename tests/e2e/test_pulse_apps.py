"""The real binary against a private sound server (scripts/pulse-test-server):
the process list with a fake meeting app and a browser recording, the
watcher's reports of an app coming and going, and a meeting capture whose
two tracks carry the app's speech and the microphone's.

With PULSE_TEST_SERVER=pipewire the same tests run against PipeWire +
WirePlumber + pipewire-pulse.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from ear import DEFAULT_TIMEOUT, EarProcess, start_sound_server, stop_sound_server

FLAVOUR = os.environ.get("PULSE_TEST_SERVER", "pulseaudio")
TOOLS = {"pulseaudio": ["pulseaudio", "paplay", "parecord", "pactl", "flite", "sox"],
         "pipewire": ["pipewire", "wireplumber", "pipewire-pulse", "paplay", "parecord", "pactl", "flite", "sox"]}

# The Whisper model the tests install (scripts/setup): with it the final
# lines come from the second pass.
WHISPER_TINY_EN = "/usr/share/ostrel-ear/models/whisper-tiny.en"
# A multilingual one, for a language only Whisper knows; and an Italian
# voice to speak it (festival's).
WHISPER_MULTILINGUAL = [f"/usr/share/ostrel-ear/models/whisper-{n}" for n in ("base", "tiny", "small")]
ITALIAN_VOICE = "/usr/share/festival/voices/italian/pc_diphone"
ITALIAN_SENTENCE = "Buongiorno a tutti, grazie per essere venuti alla riunione di oggi."
APP_SENTENCE = "Let us review the budget for the next quarter before lunch."
MIC_SENTENCE = "Good morning everyone and thank you for joining the call."
# Said right up to the stop: their last words must still be transcribed.
APP_TAIL = "We will send you the numbers before the end of the week."
MIC_TAIL = "Then we can talk about it again at the planning meeting."
# Two names the recogniser's dictionary lacks.
NAMES_SENTENCE = "Yesterday Zorvane and Kwabena reviewed the budget."
NAMES = ["Zorvane", "Kwabena"]


def installed():
    return all(shutil.which(t) for t in TOOLS.get(FLAVOUR, ["none"]))


def words(text):
    return set(re.findall(r"[^\W\d_]+(?:'[^\W\d_]+)?", text.lower()))


def until(predicate, what, timeout=DEFAULT_TIMEOUT):
    """Polls the sound server (outside the process under test) until it holds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(0.05)


@unittest.skipUnless(installed(), f"needs the {FLAVOUR} sound server tools and flite")
class PulseApps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-pa-", dir="/tmp")
        cls.env = start_sound_server(cls.dir + "/server")
        cls.tone = cls.media("tone.wav", ["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "{out}",
                                          "synth", "60", "sine", "440", "vol", "0.3"])
        cls.app_speech = cls.sentence("app.wav", APP_SENTENCE)
        cls.mic_speech = cls.sentence("mic.wav", MIC_SENTENCE)
        cls.app_tail = cls.sentence("app-tail.wav", APP_TAIL, after=0)
        cls.mic_tail = cls.sentence("mic-tail.wav", MIC_TAIL, after=0)
        cls.names_speech = cls.sentence("names.wav", NAMES_SENTENCE)

    @classmethod
    def tearDownClass(cls):
        stop_sound_server(cls.dir + "/server")
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def media(cls, name, command, stdin=None):
        path = os.path.join(cls.dir, name)
        subprocess.run([a.replace("{out}", path) for a in command], check=True, input=stdin, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    @classmethod
    def sentence(cls, name, text, after=1):
        """A flite sentence with a second of silence before it and `after`
        seconds after it (the silence makes the recogniser end its utterance
        and write a final line)."""
        raw = cls.media("raw-" + name, ["flite", "-voice", "kal16", "-t", text, "-o", "{out}"])
        return cls.media(name, ["sox", raw, "-r", "16000", "-c", "1", "-b", "16", "{out}", "pad", "1", str(after)])

    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            if child.stdin:
                child.stdin.close()

    def spawn(self, args, props=None):
        env = dict(self.env)
        if props:
            env["PULSE_PROP"] = props
        child = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def app(self, name, app_id, path, device=None):
        args = ["paplay", "--client-name=" + name] + (["--device=" + device] if device else []) + [path]
        return self.spawn(args, "application.id=" + app_id)

    def streams_of(self, kind, pid):
        """The server's uncorked streams (sink-inputs or source-outputs) of a process."""
        out = subprocess.run(["pactl", "-f", "json", "list", kind], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        return [s for s in json.loads(out or "[]")
                if s["properties"].get("application.process.id") == str(pid) and not s["corked"]]

    def meeting_app(self, latency_msec):
        """A player whose 16 kHz samples the test writes to its stdin, so
        that it speaks only once the capture runs; its stream is open."""
        zoom = subprocess.Popen(["pacat", "--client-name=Zoom", "--raw", "--rate=16000", "--channels=1",
                                 "--format=s16le", f"--latency-msec={latency_msec}"],
                                env=dict(self.env, PULSE_PROP="application.id=us.zoom.xos"),
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(zoom)
        zoom.stdin.write(bytes(16000))  # half a second of silence opens its stream
        zoom.stdin.flush()
        until(lambda: self.streams_of("sink-inputs", zoom.pid), "the meeting app's stream")
        return zoom

    def ear(self):
        ear = EarProcess(env=self.env)
        self.addCleanup(ear.__exit__, None, None, None)
        ear.hello()
        return ear

    def test_list_shows_the_meeting_app_and_the_recording_browser(self):
        zoom = self.app("Zoom", "us.zoom.xos", self.tone)
        browser = self.spawn(["parecord", "--client-name=Firefox", "--file-format=wav", "/dev/null"],
                             "application.id=org.mozilla.firefox")
        other = self.app("Music", "org.example.music", self.tone)
        until(lambda: self.streams_of("sink-inputs", zoom.pid) and self.streams_of("source-outputs", browser.pid)
              and self.streams_of("sink-inputs", other.pid), "the apps' streams on the server")

        # A fresh process reads the server's whole state when it first connects.
        ear = self.ear()
        ear.send({"cmd": "list"})
        listed = ear.wait_for("apps")["apps"]
        apps = {a["pid"]: a for a in listed}
        self.assertEqual(apps.get(zoom.pid), {"bundle": "us.zoom.xos", "meeting": True, "mic": False,
                                              "name": "Zoom", "output": True, "pid": zoom.pid})
        self.assertEqual(apps.get(browser.pid), {"bundle": "org.mozilla.firefox", "meeting": True, "mic": True,
                                                 "name": "Firefox", "output": False, "pid": browser.pid})
        self.assertEqual(apps.get(other.pid), {"bundle": "org.example.music", "meeting": False, "mic": False,
                                               "name": "Music", "output": True, "pid": other.pid})
        # Recorders first, then players.
        order = [a["pid"] for a in listed]
        self.assertLess(order.index(browser.pid), order.index(zoom.pid))
        ear.finish()

    def test_watch_reports_an_app_coming_and_going_once_each(self):
        ear = self.ear()
        ear.send({"cmd": "watch", "on": True})
        present = lambda event, pid: any(a["pid"] == pid for a in event["apps"])
        ear.wait_for("apps")
        zoom = self.app("Zoom", "us.zoom.xos", self.tone)
        ear.wait_for("apps", lambda e: present(e, zoom.pid))
        zoom.kill()
        zoom.wait()
        ear.wait_for("apps", lambda e: not present(e, zoom.pid))
        ear.send({"cmd": "watch", "on": False})
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        reports = [json.loads(l) for l in ear.seen]
        states = [present(e, zoom.pid) for e in reports if e["ev"] == "apps"]
        changes = [b for a, b in zip(states, states[1:]) if a != b]
        self.assertEqual(changes, [True, False], states)
        ear.finish()

    def test_meeting_capture_transcribes_the_app_and_the_microphone(self):
        # The meeting app speaks only once the capture runs. Another app
        # plays a tone all along; it must stay out of the app's track.
        zoom = self.meeting_app(latency_msec=50)
        self.app("Music", "org.example.music", self.tone)

        ear = self.ear()
        ear.send({"cmd": "start", "pid": zoom.pid, "locale": "en_US"})
        started = ear.wait_for("started")
        self.assertEqual(started["mode"], "meeting")
        self.assertEqual(started["tapped"], [f"Zoom#{zoom.pid} us.zoom.xos"])
        self.assertIn("sysFormat", started)

        # The app speaks; someone speaks into the microphone.
        with open(self.app_speech, "rb") as f:
            zoom.stdin.write(f.read()[44:])  # the samples after the WAV header
        zoom.stdin.flush()
        self.app("Voice", "org.example.voice", self.mic_speech, device="micsink")

        finals = {}
        while len(finals) < 2:
            line = ear.wait_for("line", lambda e: e["final"] and e["text"] and e["track"] not in finals)
            finals[line["track"]] = line["text"]
        expected_app, expected_mic = words(APP_SENTENCE), words(MIC_SENTENCE)
        if os.path.isdir(WHISPER_TINY_EN):
            # The second pass writes the finals: nearly every word of
            # flite's voices (tiny.en still mishears one or two: "and it's
            # time" for "and thank you").
            self.assertEqual(started.get("finalModel"), "whisper-tiny.en")
            self.assertGreaterEqual(len(words(finals["sys"]) & expected_app), len(expected_app) * 3 // 4, finals)
            self.assertGreaterEqual(len(words(finals["mic"]) & expected_mic), len(expected_mic) * 3 // 4, finals)
        else:
            print(f"no Whisper model at {WHISPER_TINY_EN}: the finals are the live recogniser's")
            self.assertEqual(started.get("finalModel"), "pocketsphinx-en-us")
            # The live recogniser gets most words of flite's voice right (not all).
            self.assertGreaterEqual(len(words(finals["sys"]) & expected_app), len(expected_app) // 2, finals)
            self.assertGreaterEqual(len(words(finals["mic"]) & expected_mic), len(expected_mic) // 2, finals)

        ear.send({"cmd": "stop"})
        stopped = ear.wait_for("stopped")
        self.assertGreaterEqual(stopped["seconds"], 1)
        rest = [json.loads(l) for l in ear.finish()]
        self.assertEqual([e for e in rest if e["ev"] == "error"], [])
        self.assertNotIn(b'"error"', b"".join(ear.seen))

    def test_the_app_track_writes_the_sessions_names_only_when_they_were_passed(self):
        zoom = self.meeting_app(latency_msec=50)
        ear = self.ear()

        def session(vocabulary):
            """One session in which the app says the sentence; its `started`
            and the app track's final line."""
            start = {"cmd": "start", "pid": zoom.pid, "locale": "en_US"}
            if vocabulary is not None:
                start["vocabulary"] = vocabulary
            ear.send(start)
            started = ear.wait_for("started")
            with open(self.names_speech, "rb") as f:
                zoom.stdin.write(f.read()[44:])
            zoom.stdin.flush()
            line = ear.wait_for("line", lambda e: e["final"] and e["text"] and e["track"] == "sys")
            ear.send({"cmd": "stop"})
            ear.wait_for("stopped")
            return started, line["text"]

        started, heard = session(NAMES + [""])
        self.assertEqual(started["vocabulary"], 2)
        for name in NAMES:
            self.assertIn(name, heard.split())
        # The next session without the list, on the model the first one left
        # loaded: the names are gone again.
        started, heard = session(None)
        self.assertNotIn("vocabulary", started)
        for name in NAMES:
            self.assertNotIn(name.lower(), heard.lower().split())
        # It did hear the sentence (the recogniser gets only some of its
        # other words right at the start of a session).
        self.assertGreaterEqual(len(words(heard) & words(NAMES_SENTENCE)), 2, heard)

        events = [json.loads(l) for l in ear.finish()] + [json.loads(l) for l in ear.seen]
        errors = [e for e in events if e["ev"] == "error"]
        # The empty entry is named once; nothing else went wrong.
        self.assertEqual(errors, [{"ev": "error", "where": "speech", "message":
                                   "vocabulary entries not used (empty, without a letter or longer than "
                                   "48 characters): \"\""}])

    @unittest.skipUnless(any(os.path.isdir(d) for d in WHISPER_MULTILINGUAL) and os.path.isdir(ITALIAN_VOICE),
                         "needs a multilingual Whisper model (scripts/setup models) and festival's Italian voice")
    def test_a_language_only_the_whisper_model_knows_starts_and_writes_its_words(self):
        raw = self.media("raw-it.wav", ["text2wave", "-eval", "(voice_pc_diphone)", "-o", "{out}"],
                         stdin=ITALIAN_SENTENCE)
        speech = self.media("it.wav", ["sox", raw, "-r", "16000", "-c", "1", "-b", "16", "{out}", "pad", "1", "1"])
        ear = self.ear()
        ear.send({"cmd": "start", "mode": "mic", "locale": "it_IT"})
        self.assertEqual(ear.wait_for("assets")["status"], "installed")
        started = ear.wait_for("started")
        self.assertTrue(started.get("finalModel", "").startswith("whisper-"), started)
        self.assertNotIn(".en", started["finalModel"])
        self.app("Voice", "org.example.voice", speech, device="micsink")
        line = ear.wait_for("line", lambda e: e["final"] and e["text"] and e["track"] == "mic")
        expected = words(ITALIAN_SENTENCE)
        # A diphone voice, heard by a small model: most of its words.
        self.assertGreaterEqual(len(words(line["text"]) & expected), len(expected) // 2, line)
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        self.assertEqual([e for e in map(json.loads, ear.finish()) if e["ev"] == "error"], [])

    def test_a_stop_right_after_the_last_word_keeps_it(self):
        # The meeting app and the microphone each end a sentence with no
        # silence after it; `stop` follows as soon as the server has played
        # the last sample (the players drain before they exit). The players
        # keep 200 ms ahead: with 20 ms, a busy machine starves them and the
        # garbled sentence is theirs, not ours.
        zoom = self.meeting_app(latency_msec=200)

        ear = self.ear()
        ear.send({"cmd": "start", "pid": zoom.pid, "locale": "en_US"})
        ear.wait_for("started")
        with open(self.app_tail, "rb") as f:
            zoom.stdin.write(f.read()[44:])
        zoom.stdin.close()
        voice = self.spawn(["paplay", "--client-name=Voice", "--latency-msec=200", "--device=micsink",
                            self.mic_tail], "application.id=org.example.voice")
        self.assertEqual(zoom.wait(timeout=DEFAULT_TIMEOUT), 0)
        self.assertEqual(voice.wait(timeout=DEFAULT_TIMEOUT), 0)
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")

        events = [json.loads(l) for l in ear.seen]
        lines = [e for e in events if e["ev"] in ("line", "error")]
        said = {track: set() for track in ("sys", "mic")}
        for e in lines:
            if e.get("final"):
                said[e["track"]] |= words(e["text"])
        self.assertIn("week", said["sys"], lines)
        self.assertIn("meeting", said["mic"], lines)
        self.assertEqual(ear.finish(), [])


if __name__ == "__main__":
    unittest.main()
