#!/usr/bin/env python3
"""Session benchmark: the real ostrel-ear capturing a two-track meeting on a
private sound server, measured as a user would see it.

    bench/bench_session.py [--binary build/ostrel-ear] [--cycles 3] [--idle 310]
                           [--echo-cancel on|off] [--threads] [--vocabulary FILE]
                           [--made-up-vocabulary N]

A fake meeting app and a microphone feed take turns speaking the demo's
conversation (flite voices), each through a low-latency player that plays
silence between turns. The sound server's own monitor of the speakers and the
microphone source are recorded with a 10 ms buffer: the onset and the end of
every turn are timed there, when the sound reaches the server, not when a
player was started.

Prints: PSS of the process during the session (/proc/PID/smaps_rollup), its
CPU time over the meeting as a share of one core, start -> started for the
first session of the process (cold) and for the next ones (warm, after a stop
and after a replacing start), the first line of each turn after its onset and
its last final after its end (medians and 90th percentiles), and PSS after
--idle seconds without a session (the model is kept for 5 minutes; 310 s
waits that out, a shorter --idle only shows the kept model). Not pass/fail.
--echo-cancel sets "echoCancel" in every start (left out: the product's
default); --threads adds each thread's share of a core over the meeting;
--vocabulary gives every start the entries of FILE (one a line) as its
"vocabulary", --made-up-vocabulary N made-up names (the shape of
bench_speech --start-cost: nearly all outside the dictionary).

Every process the benchmark starts is stopped by its PID on the way out.
"""

import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.dont_write_bytecode = True
import demo  # noqa: E402  (the conversation, flite and the CPU reading)

RATE = demo.RATE
CHUNK = RATE // 100  # 10 ms of 16-bit mono
GOALS = {"pss": 250.0, "warm": 0.25, "cold": 1.0, "idle": 15.0, "cpu": 0.30, "first": 0.30, "final": 0.80,
         "final95": 1.5, "wer": 0.10}


class Player:
    """Plays queued clips through a low-latency stream, silence in between, so
    a clip is heard as soon as it is queued (an idle stream would start late)."""

    def __init__(self, env, args):
        self.proc = subprocess.Popen(["pacat", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                                      "--latency-msec=20", *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clips = queue.Queue()
        self.closed = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        silence = b"\x00\x00" * CHUNK * 2
        try:
            while not self.closed.is_set():
                try:
                    clip = self.clips.get_nowait()
                except queue.Empty:
                    clip = silence
                self.proc.stdin.write(clip)  # the server paces the writes
        except (BrokenPipeError, ValueError, OSError):
            pass

    def play(self, pcm):
        self.clips.put(pcm)

    def close(self):
        self.closed.set()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Recorder:
    """Records a server device with a 10 ms buffer; each 10 ms block is timed
    on arrival and reduced to its energy."""

    def __init__(self, env, device):
        self.proc = subprocess.Popen(["parec", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                                      "--latency-msec=10", f"--device={device}"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.blocks = []  # (arrival, mean square)
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        pending = b""
        while True:
            data = self.proc.stdout.read(2 * CHUNK)
            if not data:
                return
            now = time.monotonic()
            pending += data
            while len(pending) >= 2 * CHUNK:
                block, pending = pending[:2 * CHUNK], pending[2 * CHUNK:]
                samples = memoryview(block).cast("h")
                energy = sum(s * s for s in samples) / CHUNK
                with self.lock:
                    self.blocks.append((now, energy))

    def turns(self, since, gap=0.8, floor=1e4):
        """(onset, end) of each stretch of sound after `since`, stretches
        closer than `gap` joined. The end is the arrival of the last loud
        block."""
        with self.lock:
            blocks = [b for b in self.blocks if b[0] >= since]
        out = []
        for when, energy in blocks:
            if energy < floor:
                continue
            # A block arrives when its last sample does: its sound began 10 ms earlier.
            onset = when - 0.01
            if out and onset - out[-1][1] < gap:
                out[-1][1] = when
            else:
                out.append([onset, when])
        return [tuple(t) for t in out]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Ear:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=0)
        self.events = []  # (arrival, event)
        self.cond = threading.Condition()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            with self.cond:
                self.events.append((now, json.loads(raw)))
                self.cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def send(self, command):
        sent = time.monotonic()
        self.proc.stdin.write(json.dumps(command).encode() + b"\n")
        return sent

    def wait_for(self, name, since, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, e in self.events:
                    if when >= since and e.get("ev") == name:
                        return when, e
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError(f"no {name} event from ostrel-ear")
                self.cond.wait(left)

    def lines(self, track, since):
        with self.cond:
            return [(w, e) for w, e in self.events if w >= since and e.get("ev") == "line" and e["track"] == track]


def pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    return 0.0


def largest_mappings(pid, count=25):
    """The mappings of the process with the most PSS, largest first, one a
    line: PSS, RSS and anonymous kB, then the mapping's name."""
    rows, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                name = " ".join(head[5:])
                if not name:  # each anonymous mapping on its own, by its size
                    start, stop = (int(x, 16) for x in head[0].split("-"))
                    name = f"[anonymous {(stop - start) // 1024} kB at {head[0]}]"
                current = {"name": name, "Pss": 0, "Rss": 0, "Anonymous": 0}
                rows.append(current)
            elif head and head[0].rstrip(":") in ("Pss", "Rss", "Anonymous") and current is not None:
                current[head[0].rstrip(":")] += int(head[1])
    total = {}
    for r in rows:
        t = total.setdefault(r["name"], [0, 0, 0])
        t[0] += r["Pss"]
        t[1] += r["Rss"]
        t[2] += r["Anonymous"]
    ranked = sorted(total.items(), key=lambda kv: -kv[1][0])[:count]
    return "".join(f"{pss:8d} {rss:8d} {anon:8d}  {name}\n" for name, (pss, rss, anon) in ranked)


def clips(workdir):
    out = []
    for i, (who, voice, text) in enumerate(demo.CONVERSATION):
        out.append((who, demo.flite(text, voice, os.path.join(workdir, f"turn{i}.wav"))))
    return out


def thread_cpu(pid):
    """{tid: (name, CPU seconds)} of every thread of the process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue  # gone meanwhile
        fields = tail.split()
        out[int(tid)] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
    return out


START = {"cmd": "start", "locale": "en_US"}


def made_up_names(n):
    """`n` made-up names, one in five a two-word phrase."""
    syllables = ["ka", "lo", "ren", "dri", "vas", "mun", "tel", "zor", "qui", "bel",
                 "om", "sha", "fen", "ti", "var", "ne", "ol", "gri", "pax", "ud"]
    k = len(syllables)
    out = []
    for i in range(n):
        name = (syllables[i % k] + syllables[(i // k) % k] + syllables[(i // (k * k) + i) % k]).capitalize()
        if i % 5 == 4:
            name += " " + syllables[(i * 7) % k] + syllables[(i * 3 + 1) % k]
        out.append(name)
    return out


def start_session(ear, app_pid):
    sent = ear.send(dict(START, pid=app_pid))
    when, _ = ear.wait_for("started", sent)
    return when - sent


def stop_session(ear):
    sent = ear.send({"cmd": "stop"})
    ear.wait_for("stopped", sent)


def meeting(ear, players, recorders, conversation, cycles):
    """Plays the conversation; returns the latencies per track and the
    meeting's span."""
    begin = time.monotonic()
    for _ in range(cycles):
        for who, pcm in conversation:
            players[who].play(pcm)
            time.sleep(len(pcm) / 2 / RATE + demo.PAUSE)
    time.sleep(2.0)  # the last finals
    end = time.monotonic()
    first, final = {}, {}
    for track in ("sys", "mic"):
        turns = recorders[track].turns(begin)
        lines = ear.lines(track, begin)
        first[track], final[track] = [], []
        for i, (onset, stop) in enumerate(turns):
            until = turns[i + 1][0] if i + 1 < len(turns) else end
            mine = [(w, e) for w, e in lines if onset <= w < until]
            if mine:
                first[track].append(mine[0][0] - onset)
            finals = [w for w, e in mine if e["final"]]
            if finals:
                final[track].append(finals[-1] - stop)
    return first, final, begin, end


def word_errors(expected, heard):
    """Substitutions, insertions and deletions between two word lists."""
    row = list(range(len(heard) + 1))
    for i, e in enumerate(expected, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (e != h))
    return row[-1]


def wer(ear, begin, cycles):
    """Each track's word error rate over the meeting: its final lines against
    its own turns of the script, every cycle."""
    out = {}
    for track in ("sys", "mic"):
        expected = [w for _ in range(cycles) for who, _, text in demo.CONVERSATION if who == track
                    for w in demo.words(text)]
        heard = [w for _, e in ear.lines(track, begin) if e["final"] for w in demo.words(e["text"])]
        out[track] = word_errors(expected, heard) / max(1, len(expected))
    return out


def p(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "ostrel-ear"))
    parser.add_argument("--cycles", type=int, default=3, help="times through the conversation")
    parser.add_argument("--idle", type=float, default=310.0, help="seconds without a session before the idle PSS")
    parser.add_argument("--smaps", help="write the largest mappings by PSS at the idle point to this file")
    parser.add_argument("--echo-cancel", choices=("on", "off"), help='"echoCancel" in every start')
    parser.add_argument("--threads", action="store_true", help="each thread's CPU over the meeting")
    parser.add_argument("--vocabulary", help='a file of entries, one a line, for every start\'s "vocabulary"')
    parser.add_argument("--made-up-vocabulary", type=int, help="this many made-up names as the vocabulary")
    args = parser.parse_args()
    if args.echo_cancel:
        START["echoCancel"] = args.echo_cancel == "on"
    if args.vocabulary:
        with open(args.vocabulary, encoding="utf-8") as f:
            START["vocabulary"] = [line.strip() for line in f if line.strip()]
    if args.made_up_vocabulary:
        START["vocabulary"] = made_up_names(args.made_up_vocabulary)

    workdir = tempfile.mkdtemp(prefix="ostrel-bench-")
    server_dir = os.path.join(workdir, "pulse")
    started = []
    try:
        conversation = clips(workdir)
        out = subprocess.run([os.path.join(ROOT, "scripts", "pulse-test-server"), "start", server_dir,
                              str(os.getpid())], check=True, capture_output=True, text=True).stdout
        env = dict(os.environ)
        env.update(line.split("=", 1) for line in out.splitlines() if "=" in line)
        recorders = {"sys": Recorder(env, "speakers.monitor"), "mic": Recorder(env, "mic")}
        started += recorders.values()
        app_env = dict(env, PULSE_PROP=f"application.id={demo.APP_ID} application.name={demo.APP_NAME}")
        players = {"sys": Player(app_env, ["--client-name", demo.APP_NAME]),
                   "mic": Player(env, ["--client-name", "Microphone feed", "--device=micsink"])}
        started += players.values()
        ear = Ear(args.binary, env)
        started.append(ear)
        ear.wait_for("hello", 0)
        app = players["sys"].proc.pid
        since = ear.send({"cmd": "list"})
        deadline = time.monotonic() + 20
        while not any(a["pid"] == app for a in ear.wait_for("apps", since)[1]["apps"]):
            if time.monotonic() > deadline:
                raise RuntimeError("the meeting app never showed up")
            time.sleep(0.2)
            since = ear.send({"cmd": "list"})
        idle_before = pss_mb(ear.proc.pid)

        cpu0 = demo.cpu_seconds(ear.proc.pid)
        cold = start_session(ear, app)
        cold_cpu = demo.cpu_seconds(ear.proc.pid) - cpu0
        cpu0 = demo.cpu_seconds(ear.proc.pid)
        threads0 = thread_cpu(ear.proc.pid)
        pss = []
        sampler_done = threading.Event()

        def sample():
            while not sampler_done.wait(1.0):
                pss.append(pss_mb(ear.proc.pid))
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        first, final, begin, end = meeting(ear, players, recorders, conversation, args.cycles)
        errors_per_track = wer(ear, begin, args.cycles)
        cpu = demo.cpu_seconds(ear.proc.pid) - cpu0
        threads1 = thread_cpu(ear.proc.pid)
        sampler_done.set()
        sampler.join()
        stop_session(ear)
        warm = []
        for _ in range(3):
            warm.append(start_session(ear, app))
            stop_session(ear)
        # A start replacing a running session.
        start_session(ear, app)
        warm.append(start_session(ear, app))
        stop_session(ear)
        kept = pss_mb(ear.proc.pid)
        time.sleep(args.idle)
        idle = pss_mb(ear.proc.pid)
        if args.smaps:
            with open(args.smaps, "w") as f:
                f.write(largest_mappings(ear.proc.pid))
        since = ear.send({"cmd": "quit"})
        ear.proc.wait(timeout=30)

        errors = [e for _, e in ear.events if e.get("ev") == "error"]
        share = cpu / (end - begin)
        print(f"Session benchmark: {args.cycles} x {len(conversation)} turns, {end - begin:.0f} s meeting, "
              f"binary {args.binary}, echoCancel {START.get('echoCancel', 'default')}; "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"  PSS during the meeting  max {max(pss):.1f} MB, median {statistics.median(pss):.1f} MB "
              f"(goal <= {GOALS['pss']:.0f}); before the first session {idle_before:.1f} MB")
        print(f"  CPU over the meeting    {cpu:.2f} s in {end - begin:.1f} s: {share:.1%} of one core "
              f"(goal <= {GOALS['cpu']:.0%})")
        if args.threads:
            used = sorted(((cpu1 - threads0.get(tid, ("", 0.0))[1], tid, name)
                           for tid, (name, cpu1) in threads1.items()), reverse=True)
            print("  threads over the meeting " + ", ".join(f"{name}/{tid} {c / (end - begin):.1%}"
                                                         for c, tid, name in used if c > 0))
        print(f"  start -> started        cold {cold:.3f} s ({cold_cpu:.2f} s CPU; goal <= {GOALS['cold']}); warm "
              + ", ".join(f"{w:.3f}" for w in warm) + f" s (goal <= {GOALS['warm']}; the last replaces a session)")
        for name, per_track, goal in (("first line after onset", first, GOALS["first"]),
                                      ("final after speech end", final, GOALS["final"])):
            values = per_track["sys"] + per_track["mic"]
            print(f"  {name:<23} p50 {p(values, 0.5):.3f} s, p90 {p(values, 0.9):.3f} s over {len(values)} turns "
                  f"(sys p50 {p(per_track['sys'], 0.5):.3f}, mic p50 {p(per_track['mic'], 0.5):.3f}; "
                  f"goal <= {goal})")
        p95 = p(final["sys"] + final["mic"], 0.95)
        print(f"  final after speech end  p95 {p95:.3f} s (goal <= {GOALS['final95']})")
        print(f"  WER of the final lines  sys {errors_per_track['sys']:.1%}, mic {errors_per_track['mic']:.1%} "
              f"(goal <= {GOALS['wer']:.0%} each; numbers and contractions as written: words only)")
        print(f"  PSS with no session     {kept:.1f} MB right after stop (model kept), "
              f"{idle:.1f} MB after {args.idle:.0f} s (goal <= {GOALS['idle']:.0f})")
        if errors or ear.stderr:
            print(f"  errors {errors[:3]} stderr {ear.stderr[:200]!r}")
            return 1
        return 0
    finally:
        for s in reversed(started):
            if isinstance(s, Ear):
                if s.proc.poll() is None:
                    s.proc.kill()
                    s.proc.wait()
            else:
                s.close()
        subprocess.run([os.path.join(ROOT, "scripts", "pulse-test-server"), "stop", server_dir],
                       capture_output=True)


if __name__ == "__main__":
    sys.exit(main())
