"""Echo cancellation against a private sound server (scripts/pulse-test-server).

On speakers: a fake meeting app speaks while the virtual microphone plays
the user and, as a room would, the app's speech again: 100 ms later, 6 dB
quieter and reverberated. The microphone's final lines must hold the user's
sentences, the first one whole, and none of the app's. The same run with
"echoCancel": false must repeat the app's sentences on the microphone track,
which shows the room does echo.

The app last: the same room 120 ms late, and after the user's last answer
the app speaks once more; that sentence must stay off the microphone's track
too, and the user's words must be kept as the run without the canceller
keeps them.

With a headset: the microphone hears only the user, who talks while the app
talks. The canceller must keep the user's words as the run without it does.

With PULSE_TEST_SERVER=pipewire the same tests run against PipeWire +
WirePlumber + pipewire-pulse.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from ear import Changes, EarProcess, start_sound_server, stop_sound_server

FLAVOUR = os.environ.get("PULSE_TEST_SERVER", "pulseaudio")
TOOLS = {"pulseaudio": ["pulseaudio", "pacat", "pactl", "flite", "sox"],
         "pipewire": ["pipewire", "wireplumber", "pipewire-pulse", "pacat", "pactl", "flite", "sox"]}

# The app and the user take turns, the user last.
APP = ["let us review the budget for the next quarter before lunch",
       "the marketing team will present their plan on friday",
       "the server outage last night affected many users"]
USER = ["good morning everyone and thank you for joining the call",
        "i will follow up with the vendor after this call",
        "could you share the document with the whole group"]
# After the user's last answer, the app once more.
APP_LAST = "finance approved the new laptops for the support group"
RATE = 16000


def installed():
    return all(shutil.which(t) for t in TOOLS.get(FLAVOUR, ["none"]))


def words(text):
    return set(re.findall(r"[a-z']+", text.lower()))


USER_WORDS = set().union(*(words(s) for s in USER))

# Over a headset both talk at once: each user sentence starts a second into
# the app's, and the app ends the meeting alone.
TALK_OVER_DELAY = 1.0
LAST_APP = "that is all from me for today"


def repeats(line, sentence):
    """Whether a microphone line says most of an app sentence's own words."""
    own = words(sentence) - USER_WORDS
    return len(words(line) & own) * 2 >= len(own)


def recall(lines):
    """The share of the user's words heard on the microphone's lines."""
    heard = set().union(set(), *(words(l) for l in lines))
    return len(USER_WORDS & heard) / len(USER_WORDS)


def app_share(lines, sentences):
    """The share of the app's own words (those the user never says) of
    `sentences` heard on the microphone's lines."""
    own = set().union(*(words(s) for s in sentences)) - USER_WORDS
    heard = set().union(set(), *(words(l) for l in lines))
    return len(own & heard) / len(own)


def holds(line, sentence):
    expected = words(sentence)
    return len(words(line) & expected) * 2 >= len(expected)


@unittest.skipUnless(installed(), "needs the sound server's tools, flite and sox")
class EchoCancel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-echo-", dir="/tmp")
        cls.env = start_sound_server(cls.dir + "/server")
        cls.changes = Changes(cls.env)
        turns = [t for a, u in zip(APP, USER) for t in (("app", a), ("user", u))]
        cls.app_audio, cls.mic_audio = cls.room("speakers", turns, 0.1)
        cls.app_last_audio = cls.room("applast", turns + [("app", APP_LAST)], 0.12)
        cls.headset_app_audio, cls.headset_mic_audio = cls.headset()
        cls.runs = {}

    @classmethod
    def tearDownClass(cls):
        cls.changes.close()
        stop_sound_server(cls.dir + "/server")
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def sox(cls, *args):
        subprocess.run(["sox", "-V1", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def sentence(cls, voice, text, name):
        """One sentence spoken by flite's `voice` as 16 kHz mono WAV
        `name`.wav, and `name`-quiet.wav as long with nothing in it."""
        d = cls.dir
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", f"{d}/{name}-raw.wav"], check=True)
        # Each sentence and 1.5 s of quiet is one turn; the same turn
        # silenced stands for the other side's.
        cls.sox(f"{d}/{name}-raw.wav", "-r", str(RATE), "-c", "1", "-b", "16", f"{d}/{name}.wav", "pad", "0", "1.5")
        cls.sox(f"{d}/{name}.wav", f"{d}/{name}-quiet.wav", "vol", "0")

    @classmethod
    def room(cls, name, turns, delay):
        """Raw 16 kHz s16le: what the app plays, and what the microphone
        hears, of a meeting of `turns` (("app" or "user", text), in order)
        in a room that brings the app's voice back `delay` s late."""
        d = cls.dir
        for i, (side, text) in enumerate(turns):
            cls.sentence("slt" if side == "app" else "rms", text, f"{name}{i}")
        played = [f"{d}/{name}{i}{'' if side == 'app' else '-quiet'}.wav" for i, (side, _) in enumerate(turns)]
        said = [f"{d}/{name}{i}{'-quiet' if side == 'app' else ''}.wav" for i, (side, _) in enumerate(turns)]
        cls.sox(*played, f"{d}/{name}-app.wav", "pad", "0.5", "1")
        cls.sox(*said, f"{d}/{name}-user.wav", "pad", "0.5", "1")
        # The room: the app's voice late, 6 dB down, reverberated.
        cls.sox(f"{d}/{name}-app.wav", f"{d}/{name}-echo.wav", "pad", str(delay), "0", "reverb", "40", "50", "60",
                "vol", "-6dB")
        cls.sox("-m", "-v", "1", f"{d}/{name}-user.wav", "-v", "1", f"{d}/{name}-echo.wav", f"{d}/{name}-mic.wav")
        for part in ("app", "mic"):
            cls.sox(f"{d}/{name}-{part}.wav", "-t", "raw", "-e", "signed", "-b", "16", f"{d}/{name}-{part}.raw")
        return f"{d}/{name}-app.raw", f"{d}/{name}-mic.raw"

    @classmethod
    def headset(cls):
        """Raw 16 kHz s16le: what the app plays and what a headset's
        microphone hears while the two talk at once (the user alone)."""
        d = cls.dir
        subprocess.run(["flite", "-voice", "slt", "-t", LAST_APP, "-o", f"{d}/last-raw.wav"], check=True)
        cls.sox(f"{d}/last-raw.wav", "-r", str(RATE), "-c", "1", "-b", "16", f"{d}/last.wav")
        app, mic = bytearray(bytes(RATE)), bytearray(bytes(RATE))  # half a second of quiet
        for i in range(len(APP)):
            start = len(app)
            app += cls.raw(f"{d}/speakers{2 * i}.wav")
            mic += bytes(start + int(TALK_OVER_DELAY * RATE) * 2 - len(mic)) + cls.raw(f"{d}/speakers{2 * i + 1}.wav")
            end = max(len(app), len(mic))
            app += bytes(end - len(app))
            mic += bytes(end - len(mic))
        app += cls.raw(f"{d}/last.wav") + bytes(RATE * 2)
        mic += bytes(len(app) - len(mic))
        for name, samples in (("headset-app", app), ("headset-mic", mic)):
            with open(f"{d}/{name}.raw", "wb") as f:
                f.write(samples)
        return f"{d}/headset-app.raw", f"{d}/headset-mic.raw"

    @classmethod
    def raw(cls, wav):
        """A WAV file's samples as raw s16le."""
        cls.sox(wav, "-t", "raw", "-e", "signed", "-b", "16", f"{wav}.raw")
        with open(f"{wav}.raw", "rb") as f:
            return f.read()

    def player(self, name, app_id, device=None):
        args = ["pacat", "--client-name=" + name, "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                "--latency-msec=20"] + (["--device=" + device] if device else [])
        child = subprocess.Popen(args, env=dict(self.env, PULSE_PROP="application.id=" + app_id),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end, child)
        child.stdin.write(bytes(RATE))  # half a second of silence opens its stream
        child.stdin.flush()
        return child

    @staticmethod
    def play(child, samples):
        try:
            child.stdin.write(samples)
            child.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # the player was ended first: the test has failed already

    @staticmethod
    def end(child):
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdin.close()

    def streams_of(self, pid):
        out = subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        return [s for s in json.loads(out or "[]") if s["properties"].get("application.process.id") == str(pid)]

    def lines(self, room, echo_cancel):
        """The microphone's final lines of a meeting in `room` ("speakers",
        "app last" or "headset"), each meeting run once for all tests."""
        key = (room, echo_cancel)
        if key not in self.runs:
            # The last sentence heard: on speakers the user's, otherwise the
            # app's.
            if room == "speakers":
                self.runs[key] = self.meeting(echo_cancel, self.app_audio, self.mic_audio, ("mic", USER[-1]))
            elif room == "app last":
                self.runs[key] = self.meeting(echo_cancel, *self.app_last_audio, ("sys", APP_LAST))
            else:
                self.runs[key] = self.meeting(echo_cancel, self.headset_app_audio, self.headset_mic_audio,
                                              ("sys", LAST_APP))
        return self.runs[key]

    def meeting(self, echo_cancel, app_audio, mic_audio, last):
        """One meeting; the microphone's final lines."""
        app = self.player("Meet", "org.example.meet")
        mic = self.player("Room", "org.example.room", device="micsink")
        # The app is captured only once the server has its stream.
        self.changes.until(lambda: self.streams_of(app.pid), timeout=30, what="the app's stream")
        ear = EarProcess(env=self.env)
        self.addCleanup(ear.__exit__, None, None, None)
        ear.hello()
        ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US", "echoCancel": echo_cancel})
        started = ear.wait_for("started")
        self.assertEqual(started["echoCancel"], echo_cancel)
        self.assertEqual(started["voiceProcessing"], False)
        with open(app_audio, "rb") as a, open(mic_audio, "rb") as m:
            app_samples, mic_samples = a.read(), m.read()
        # Both play together (each player takes its audio in real time, so
        # each gets a writer of its own); the room's delay is in the
        # microphone's audio.
        writers = [threading.Thread(target=self.play, args=(child, samples), daemon=True)
                   for child, samples in ((app, app_samples), (mic, mic_samples))]
        for writer in writers:
            writer.start()
        # Once the last sentence is on its track, everything was heard: the
        # stop transcribes what is left of it.
        track, sentence = last
        ear.wait_for("line", lambda e: e["final"] and e["track"] == track and holds(e["text"], sentence))
        for writer in writers:
            writer.join()
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        events = [json.loads(l) for l in ear.seen]
        ear.finish()
        self.assertEqual([e for e in events if e["ev"] == "error"], [])
        return [e["text"] for e in events if e["ev"] == "line" and e["final"] and e["track"] == "mic"]

    def test_microphone_track_keeps_the_user_and_drops_the_app(self):
        lines = self.lines("speakers", True)
        for sentence in USER:
            self.assertTrue(any(holds(l, sentence) for l in lines), (sentence, lines))
        for sentence in APP:
            self.assertFalse(any(repeats(l, sentence) for l in lines), (sentence, lines))

        # Without the canceller the same room repeats the app on the microphone.
        lines = self.lines("speakers", False)
        self.assertTrue(any(repeats(l, s) for l in lines for s in APP), lines)

    def test_the_users_first_sentence_on_speakers_comes_out_whole(self):
        # The recogniser starts a session knowing nothing of the room; the
        # faint rest of the app's first sentence must not teach it a wrong
        # one before the user first speaks. Of the first sentence's own
        # words (those no later user sentence has) at most two may go, as
        # the recogniser's ordinary errors do ("and thank" heard as "in
        # december"); a garbled first sentence kept two words of ten.
        own = words(USER[0]) - set().union(*(words(s) for s in USER[1:]))
        heard = set().union(*(words(l) for l in self.lines("speakers", True)))
        self.assertGreaterEqual(len(own & heard), len(own) - 2, (sorted(own - heard), self.lines("speakers", True)))

    def test_the_apps_sentence_after_the_users_last_answer_stays_off_the_microphone(self):
        # The user's last turn ends with the app still to speak: what the
        # app says then is echo like the rest, and the user's answers are
        # kept as the run without the canceller keeps them.
        on, off = self.lines("app last", True), self.lines("app last", False)
        for sentence in APP + [APP_LAST]:
            self.assertFalse(any(repeats(l, sentence) for l in on), (sentence, on))
        self.assertLessEqual(app_share(on, APP + [APP_LAST]), 0.05, on)
        self.assertGreaterEqual(recall(on), 0.95 * recall(off), (on, off))
        # Without the canceller the app's last sentence comes back.
        self.assertTrue(any(repeats(l, APP_LAST) for l in off), off)

    def test_over_a_headset_the_user_talking_over_the_app_keeps_every_word(self):
        # No echo path: the microphone passes as it came, so what the user
        # says over the app is written as without the canceller.
        on, off = self.lines("headset", True), self.lines("headset", False)
        for sentence in USER:
            self.assertTrue(any(holds(l, sentence) for l in on), (sentence, on))
        self.assertGreaterEqual(recall(on), 0.9 * recall(off), (on, off))


if __name__ == "__main__":
    unittest.main()
