#!/usr/bin/env python3
"""What the echo canceller costs the whole process: two ostrel-ear processes
capture the same meeting at the same time on a private sound server, one
started with "echoCancel": true and one with false, so both see the same
audio and the same load on the machine.

    bench/bench_echo_cost.py [--binary build/ostrel-ear] [--cycles 3] [--runs 2]

The meeting is bench_session.py's: a fake app and a microphone feed take
turns speaking the demo's conversation; nothing of the app reaches the
microphone (a headset). Prints, per run, each process's CPU over the
meeting as a share of one core (from /proc, user and system, every thread)
and the difference, then each thread's share, largest first. Not pass/fail.

Every process the benchmark starts is stopped by its PID on the way out.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import bench_session as bs  # noqa: E402  (players, recorders, the meeting)


def share_by_thread(before, after, seconds):
    used = sorted(((cpu - before.get(tid, ("", 0.0))[1], tid, name) for tid, (name, cpu) in after.items()),
                  reverse=True)
    return ", ".join(f"{name}/{tid} {c / seconds:.1%}" for c, tid, name in used if c / seconds >= 0.0005)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(bs.ROOT, "build", "ostrel-ear"))
    parser.add_argument("--cycles", type=int, default=3, help="times through the conversation per run")
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="ostrel-bench-echo-cost-")
    server_dir = os.path.join(workdir, "pulse")
    started = []
    try:
        conversation = bs.clips(workdir)
        out = subprocess.run([os.path.join(bs.ROOT, "scripts", "pulse-test-server"), "start", server_dir,
                              str(os.getpid())], check=True, capture_output=True, text=True).stdout
        env = dict(os.environ)
        env.update(line.split("=", 1) for line in out.splitlines() if "=" in line)
        recorders = {"sys": bs.Recorder(env, "speakers.monitor"), "mic": bs.Recorder(env, "mic")}
        started += recorders.values()
        app_env = dict(env, PULSE_PROP=f"application.id={bs.demo.APP_ID} application.name={bs.demo.APP_NAME}")
        players = {"sys": bs.Player(app_env, ["--client-name", bs.demo.APP_NAME]),
                   "mic": bs.Player(env, ["--client-name", "Microphone feed", "--device=micsink"])}
        started += players.values()
        ears = {}
        for name in ("on", "off"):
            ears[name] = bs.Ear(args.binary, env)
            started.append(ears[name])
            ears[name].wait_for("hello", 0)
        app = players["sys"].proc.pid
        deadline = time.monotonic() + 20
        while True:
            since = ears["on"].send({"cmd": "list"})
            if any(a["pid"] == app for a in ears["on"].wait_for("apps", since)[1]["apps"]):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the meeting app never showed up")
            time.sleep(0.2)

        differences = []
        for run in range(args.runs):
            for name, ear in ears.items():
                sent = ear.send({"cmd": "start", "pid": app, "locale": "en_US", "echoCancel": name == "on"})
                _, started_event = ear.wait_for("started", sent)
                if started_event.get("echoCancel") != (name == "on"):
                    raise RuntimeError(f"echoCancel {name} was not honoured")
            time.sleep(1.0)  # both sessions settled
            cpu0 = {n: bs.demo.cpu_seconds(e.proc.pid) for n, e in ears.items()}
            threads0 = {n: bs.thread_cpu(e.proc.pid) for n, e in ears.items()}
            _, _, begin, end = bs.meeting(ears["on"], players, recorders, conversation, args.cycles)
            cpu = {n: bs.demo.cpu_seconds(e.proc.pid) - cpu0[n] for n, e in ears.items()}
            threads1 = {n: bs.thread_cpu(e.proc.pid) for n, e in ears.items()}
            for ear in ears.values():
                bs.stop_session(ear)
            seconds = end - begin
            on, off = cpu["on"] / seconds, cpu["off"] / seconds
            differences.append(on - off)
            print(f"run {run + 1}: {seconds:.0f} s meeting, load average {os.getloadavg()[0]:.1f}: "
                  f"echoCancel on {on:.1%}, off {off:.1%} of one core; difference {(on - off) * 100:+.2f} points")
            for name in ears:
                print(f"  {name:>3} threads {share_by_thread(threads0[name], threads1[name], seconds)}")
        print(f"difference over {len(differences)} runs: mean {statistics.mean(differences) * 100:+.2f} points, "
              f"range {min(differences) * 100:+.2f} to {max(differences) * 100:+.2f}")
        for ear in ears.values():
            ear.send({"cmd": "quit"})
            ear.proc.wait(timeout=30)
            errors = [e for _, e in ear.events if e.get("ev") == "error"]
            if errors or ear.stderr:
                print(f"errors {errors[:3]} stderr {ear.stderr[:200]!r}")
                return 1
        return 0
    finally:
        for s in reversed(started):
            if isinstance(s, bs.Ear):
                if s.proc.poll() is None:
                    s.proc.kill()
                    s.proc.wait()
            else:
                s.close()
        subprocess.run([os.path.join(bs.ROOT, "scripts", "pulse-test-server"), "stop", server_dir],
                       capture_output=True)


if __name__ == "__main__":
    sys.exit(main())
