#!/usr/bin/env python3
"""A scripted meeting, transcribed live by ostrel-ear.

A fake meeting app (its own process, announced to the sound server as a known
meeting app) speaks a few sentences; in the pauses, other sentences are spoken
into the microphone. ostrel-ear is asked to list and watch the audio
processes, then to capture that app and the microphone; the demo shows the
conversation as it happens, then the transcript of each stream and a line of
figures.

Every process the demo starts is stopped by its PID on the way out, also when
interrupted.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A remote participant, heard through the meeting app, and the local user,
# heard through the microphone, taking turns.
CONVERSATION = [
    ("sys", "kal16", "Good morning everyone, thanks for joining the weekly planning meeting."),
    ("mic", "slt", "Thanks, I have the numbers from the customer survey ready."),
    ("sys", "kal16", "Great. Let us start with the budget review for the next quarter."),
    ("mic", "slt", "Could you send me the slides after the call?"),
    ("sys", "kal16", "Sure. The design team will share the new prototype on Friday."),
]
PAUSE = 1.2  # seconds of silence around each turn
RATE = 16000

APP_ID = "us.zoom.Zoom"
APP_NAME = "Zoom"


class Style:
    def __init__(self, enabled):
        self.enabled = enabled

    def __call__(self, code, text):
        return f"\033[{code}m{text}\033[0m" if self.enabled else text


def flite(text, voice, path):
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            # Let sox bring any other voice to the demo's format.
            converted = path + ".16k.wav"
            subprocess.run(["sox", path, "-r", str(RATE), "-c", "1", "-b", "16", converted], check=True)
            path = converted
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def build_tracks(workdir):
    """Two WAV files of equal length: each stream speaks in its own turns."""
    silence = lambda seconds: b"\x00\x00" * int(seconds * RATE)
    streams = {"sys": bytearray(), "mic": bytearray()}
    script = {"sys": [], "mic": []}
    streams["sys"] += silence(PAUSE)
    streams["mic"] += silence(PAUSE)
    for i, (who, voice, text) in enumerate(CONVERSATION):
        audio = flite(text, voice, os.path.join(workdir, f"turn{i}.wav"))
        other = "mic" if who == "sys" else "sys"
        streams[who] += audio + silence(PAUSE)
        streams[other] += silence(len(audio) / 2 / RATE + PAUSE)
        script[who].append(text)
    paths = {}
    for who, data in streams.items():
        paths[who] = os.path.join(workdir, f"{who}.wav")
        with wave.open(paths[who], "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(bytes(data))
    return paths, script, len(streams["sys"]) / 2 / RATE


class SoundServer:
    """The user's own server when one answers; else a private headless one."""

    def __init__(self, workdir):
        self.env = dict(os.environ)
        self.private_dir = None
        self.modules = []
        self.previous_source = None
        if self._answers(self.env):
            self.kind = "your sound server"
            self._add_virtual_microphone()
        else:
            self.private_dir = os.path.join(workdir, "pulse")
            out = subprocess.run([os.path.join(ROOT, "scripts", "pulse-test-server"), "start",
                                  self.private_dir, str(os.getpid())],
                                 check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, _, value = line.partition("=")
                self.env[name] = value
            self.kind = "a private headless PulseAudio server"
            self.mic_sink = "micsink"

    @staticmethod
    def _answers(env):
        try:
            return subprocess.run(["pactl", "info"], env=env, capture_output=True, timeout=5).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def _pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, check=True).stdout.strip()

    def _add_virtual_microphone(self):
        # The microphone sentences must reach the capture without a person
        # speaking: for the demo's run, the default input is a virtual
        # microphone fed by a sink of its own. Undone on the way out.
        self.previous_source = self._pactl("get-default-source")
        self.modules.append(self._pactl("load-module", "module-null-sink", "sink_name=ostrel_demo_feed",
                                        "sink_properties=device.description=OstrelDemoFeed"))
        self.modules.append(self._pactl("load-module", "module-remap-source", "source_name=ostrel_demo_mic",
                                        "master=ostrel_demo_feed.monitor"))
        self._pactl("set-default-source", "ostrel_demo_mic")
        self.mic_sink = "ostrel_demo_feed"

    def close(self):
        if self.private_dir:
            subprocess.run([os.path.join(ROOT, "scripts", "pulse-test-server"), "stop", self.private_dir],
                           capture_output=True)
            return
        try:
            if self.previous_source:
                self._pactl("set-default-source", self.previous_source)
            for module in reversed(self.modules):
                self._pactl("unload-module", module)
        except subprocess.CalledProcessError:
            pass


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def recall(script_lines, heard_lines):
    """Share of the script's words found, in order, in what was heard."""
    expected = [w for line in script_lines for w in words(line)]
    heard = [w for line in heard_lines for w in words(line)]
    # Longest common subsequence: words in the right order, not just present.
    previous = [0] * (len(heard) + 1)
    for e in expected:
        current = [0]
        for j, h in enumerate(heard):
            current.append(previous[j] + 1 if e == h else max(previous[j + 1], current[j]))
        previous = current
    return (previous[-1] / len(expected)) if expected else 1.0, previous[-1], len(expected)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Ear:
    def __init__(self, binary, env, style, quiet):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=0)
        self.style = style
        self.quiet = quiet
        self.events = []
        self.cond = threading.Condition()
        self.last_level_shown = 0.0
        self.partials = 0
        self.partial_shown = False
        self.print_lock = threading.Lock()
        self.tty = sys.stdout.isatty()
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, command):
        line = json.dumps(command, separators=(",", ":"))
        self._print(self.style("36;1", "→ " + line))
        self.proc.stdin.write(line.encode() + b"\n")

    def _print(self, text, transient=False):
        with self.print_lock:
            if self.partial_shown:
                sys.stdout.write("\r\033[K")
                self.partial_shown = False
            if transient:
                # A partial line is rewritten in place until its final comes.
                width = os.get_terminal_size().columns - 1
                sys.stdout.write(text[:width] if len(text) > width else text)
                self.partial_shown = True
            else:
                sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def _read(self):
        for raw in self.proc.stdout:
            event = json.loads(raw)
            self._show(raw.decode().rstrip("\n"), event)
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def _show(self, line, event):
        ev = event.get("ev")
        if ev == "level":
            # Four a second is too many to read: one a second.
            now = time.monotonic()
            if self.quiet or now - self.last_level_shown < 1.0:
                return
            self.last_level_shown = now
            bar = lambda v: "#" * int(round(v * 20))
            self._print(self.style("2", f"← level  mic {bar(event['mic']):<20} sys {bar(event['sys']):<20}"))
            return
        if ev == "line" and not event.get("final"):
            # Partial lines are many; a terminal shows the latest in place, a
            # log only counts them.
            self.partials += 1
            if self.tty:
                self._print(self.style("2", "← " + line), transient=True)
            return
        colour = "31;1" if ev == "error" else "32"
        self._print(self.style(colour, "← " + line))

    def wait_for(self, name, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if e.get("ev") == name:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError(f"no {name} event from ostrel-ear")
                self.cond.wait(left)

    def wait_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "ostrel-ear"))
    parser.add_argument("--check", action="store_true", help="non-interactive; fail below --threshold")
    parser.add_argument("--threshold", type=float, default=0.6)
    args = parser.parse_args()

    style = Style(sys.stdout.isatty() and os.environ.get("NO_COLOR") is None and not args.check)
    started = []  # processes to stop, by PID
    workdir = tempfile.mkdtemp(prefix="ostrel-demo-")
    server = None

    def stop_all(*_):
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if server:
            server.close()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        print(style("1", "Preparing a scripted meeting (flite voices)..."), flush=True)
        paths, script, length = build_tracks(workdir)
        server = SoundServer(workdir)
        print(style("1", f"Sound server: {server.kind}."), flush=True)

        ear = Ear(args.binary, server.env, style, quiet=args.check)
        started.append(ear.proc)
        ear.wait_for("hello")

        app_env = dict(server.env)
        app_env["PULSE_PROP"] = f"application.id={APP_ID} application.name={APP_NAME}"
        app = subprocess.Popen(["paplay", "--client-name", APP_NAME, paths["sys"]], env=app_env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(app)
        feed = subprocess.Popen(["paplay", "--client-name", "Microphone feed", "--device", server.mic_sink,
                                 paths["mic"]], env=server.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(feed)

        ear.send({"cmd": "watch"})
        ear.wait_until(lambda evs: any(e.get("ev") == "apps" and any(a["pid"] == app.pid for a in e["apps"])
                                       for e in evs), timeout=10)
        ear.send({"cmd": "list"})
        ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"})
        ear.wait_for("started")
        clock = time.monotonic()
        app.wait()
        feed.wait()
        # The last words still travel through the analyzers.
        time.sleep(1.0)
        cpu_before_stop = cpu_seconds(ear.proc.pid)
        ear.send({"cmd": "stop"})
        ear.wait_for("stopped")
        cpu = cpu_seconds(ear.proc.pid)
        ear.send({"cmd": "quit"})
        ear.proc.wait(timeout=10)
        elapsed = time.monotonic() - clock

        print()
        print(style("1", "Transcript"))
        scores = {}
        for track, title in (("sys", f"{APP_NAME} (the app's own audio)"), ("mic", "Microphone")):
            finals = [e for e in ear.events if e.get("ev") == "line" and e["track"] == track and e["final"]]
            print(style("1", f"  {title}"))
            for e in finals:
                print(f"    [{e['t']:6.2f}s] {e['text']}")
            scores[track] = recall(script[track], [e["text"] for e in finals])
        print()
        print(f"  ({ear.partials} partial lines were revised into these finals)")
        print()
        figures = "   ".join(f"{t}: {n}/{m} words ({share:.0%})" for t, (share, n, m) in scores.items())
        print(style("1", f"Figures   {figures}   audio {length:.1f} s   session {elapsed:.1f} s   "
                         f"CPU {cpu:.2f} s ({cpu / max(elapsed, 1e-9):.1%} of one core; "
                         f"{cpu_before_stop:.2f} s before stop)"))
        errors = [e for e in ear.events if e.get("ev") == "error"]
        stderr = ear.proc.stderr.read()
        ok = all(share >= args.threshold for share, _, _ in scores.values()) and not errors and not stderr
        if args.check and not ok:
            print(f"demo check failed: threshold {args.threshold:.0%}, errors {errors}, stderr {stderr[:200]!r}")
            return 1
        return 0
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main())
