#!/usr/bin/env python3
"""A scripted meeting, transcribed live by ostrel-ear.

A fake meeting app (its own process, announced to the sound server as a known
meeting app) speaks a few sentences; in the pauses, other sentences are spoken
into the microphone. ostrel-ear is asked to list and watch the audio
processes, then to capture that app and the microphone; the demo shows the
conversation as it happens, then the transcript of each stream and a line of
figures.

Every process the demo starts is stopped by its PID on the way out, and its
work folder removed, also when interrupted.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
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
    """Two raw 16-bit mono streams of equal length: each speaks in its own
    turns and is silent while the other speaks."""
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
    return {k: bytes(v) for k, v in streams.items()}, script, len(streams["sys"]) / 2 / RATE


class Speaker:
    """A player that holds its stream open with silence until `go` is set,
    then plays its part of the script once and ends.

    The meeting app must exist (and be listed) before the session can start,
    but whatever it says before `started` is not captured: the script waits
    for the session. pacat blocks once its buffer is full, so the server
    paces the silence; a one-page pipe keeps little of it queued ahead of
    the script. Half a second of buffer rides out a busy machine without
    gaps in the speech."""

    CHUNK = b"\x00\x00" * (RATE // 20)  # 50 ms

    def __init__(self, pcm, env, args, go):
        self.proc = subprocess.Popen(["pacat", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                                      "--latency-msec=500", *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, bufsize=0)
        fcntl.fcntl(self.proc.stdin.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self.pid = self.proc.pid
        threading.Thread(target=self._run, args=(pcm, go), daemon=True).start()

    def _run(self, pcm, go):
        try:
            while not go.is_set():
                self._write(self.CHUNK)
            self._write(pcm)
            self.proc.stdin.close()  # pacat drains what it has, then ends
        except (BrokenPipeError, ValueError, OSError):
            pass

    def _write(self, data):
        view = memoryview(data)
        while view:
            view = view[self.proc.stdin.write(view):]

    def wait(self):
        return self.proc.wait()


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
        self.spawned = time.monotonic()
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

    def finish(self, timeout):
        """Waits for the process to end; its CPU time (user + system) over
        the whole run, and how long it ran."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return usage.ru_utime + usage.ru_stime, time.monotonic() - self.spawned
            if time.monotonic() > deadline:
                raise RuntimeError("ostrel-ear did not exit after quit")
            time.sleep(0.05)

    def wait_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def verdict(scores, threshold, errors, stderr):
    """The check's one closing line: passed or failed, and why."""
    figures = ", ".join(f"{t} {share:.0%} ({n}/{m} words)" for t, (share, n, m) in scores.items())
    problems = []
    if errors:
        problems.append(f"{len(errors)} error event(s): {errors[0].get('message', '')!r}")
    if stderr:
        problems.append(f"stderr not empty: {stderr[:200]!r}")
    ok = all(share >= threshold for share, _, _ in scores.values()) and not problems
    line = (f"demo check {'passed' if ok else 'FAILED'}: script words recognised in order {figures}; "
            f"threshold {threshold:.0%} per stream")
    if problems:
        line += "; " + "; ".join(problems)
    return ok, line


class Interruption:
    """Interruption, termination and hang-up unwind through `finally`, except
    while a private sound server starts: cut short there, its daemon would
    outlive the run (and write into the work folder after it is removed), so
    the signal waits until the server is recorded for stopping."""

    deferring = False
    pending = False

    @classmethod
    def handle(cls, *_):
        if cls.deferring:
            cls.pending = True
        else:
            sys.exit(130)

    @classmethod
    def install(cls):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, cls.handle)

    @classmethod
    def guarded(cls, start, record):
        """Runs `start` and hands its result to `record` with signals held."""
        cls.deferring = True
        try:
            record(start())
        finally:
            cls.deferring = False
            if cls.pending:
                sys.exit(130)


def run(args, style, workdir, started, server_box):
    print(style("1", "Preparing a scripted meeting (flite voices)..."), flush=True)
    pcm, script, length = build_tracks(workdir)
    Interruption.guarded(lambda: SoundServer(workdir), lambda made: server_box.__setitem__(0, made))
    server = server_box[0]
    print(style("1", f"Sound server: {server.kind}."), flush=True)

    ear = Ear(args.binary, server.env, style, quiet=args.check)
    started.append(ear.proc)
    ear.wait_for("hello")

    go = threading.Event()
    app_env = dict(server.env)
    app_env["PULSE_PROP"] = f"application.id={APP_ID} application.name={APP_NAME}"
    app = Speaker(pcm["sys"], app_env, ["--client-name", APP_NAME], go)
    started.append(app.proc)
    feed = Speaker(pcm["mic"], server.env, ["--client-name", "Microphone feed", "--device", server.mic_sink], go)
    started.append(feed.proc)

    ear.send({"cmd": "watch"})
    ear.wait_until(lambda evs: any(e.get("ev") == "apps" and any(a["pid"] == app.pid for a in e["apps"])
                                   for e in evs), timeout=10)
    ear.send({"cmd": "list"})
    ear.send({"cmd": "start", "pid": app.pid, "locale": "en_US"})
    ear.wait_for("started")
    go.set()  # the conversation begins once the session hears it
    app.wait()
    feed.wait()
    # The last words still travel through the analyzers.
    time.sleep(1.0)
    ear.send({"cmd": "stop"})
    stopped = ear.wait_for("stopped")
    ear.send({"cmd": "quit"})
    cpu, run_time = ear.finish(timeout=10)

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
    print(style("1", f"Figures   {figures}   script {length:.1f} s of audio   "
                     f"session {stopped['seconds']:.0f} s (start to stop, as `stopped` counts it)   "
                     f"CPU {cpu:.2f} s over ostrel-ear's whole run of {run_time:.1f} s "
                     f"({cpu / max(run_time, 1e-9):.1%} of one core)"))
    errors = [e for e in ear.events if e.get("ev") == "error"]
    ok, line = verdict(scores, args.threshold, errors, ear.proc.stderr.read())
    if args.check:
        print(line)
    return 0 if ok or not args.check else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "ostrel-ear"))
    parser.add_argument("--check", action="store_true", help="non-interactive; fail below --threshold")
    parser.add_argument("--threshold", type=float, default=0.6)
    args = parser.parse_args()

    style = Style(sys.stdout.isatty() and os.environ.get("NO_COLOR") is None and not args.check)
    started = []  # processes to stop, by PID
    server_box = [None]
    Interruption.install()
    workdir = tempfile.mkdtemp(prefix="ostrel-demo-")
    try:
        return run(args, style, workdir, started, server_box)
    except Exception as e:  # noqa: BLE001  (one verdict line whatever broke)
        if not args.check:
            raise
        print(f"demo check FAILED: {type(e).__name__}: {e}; threshold {args.threshold:.0%} per stream")
        return 1
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if server_box[0]:
            server_box[0].close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
