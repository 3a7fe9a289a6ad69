"""Drives the real ostrel-ear binary over pipes for end-to-end tests.

The binary's path comes from the environment variable OSTREL_EAR_BINARY,
which tests/e2e/CMakeLists.txt sets for every test it registers.

    with EarProcess() as ear:
        ear.send({"cmd": "list"})
        event = ear.wait_for("apps")
        ...
        ear.finish()   # closes stdin, expects exit status 0 and empty stderr

Every wait has a timeout that is a safety net against a hang, never a timing
assumption: tests wait for events, not for time to pass.
"""

import json
import os
import queue
import subprocess
import threading
import time

DEFAULT_TIMEOUT = float(os.environ.get("OSTREL_E2E_TIMEOUT", "60"))


SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "scripts", "pulse-test-server")


def start_sound_server(directory):
    """Starts a private sound server (scripts/pulse-test-server) in
    `directory`, ended with this process at the latest; returns the
    environment that reaches it."""
    out = subprocess.run([SERVER_SCRIPT, "start", directory, str(os.getpid())],
                         check=True, capture_output=True, text=True).stdout
    env = dict(os.environ)
    env.update(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return env


def stop_sound_server(directory):
    subprocess.run([SERVER_SCRIPT, "stop", directory], capture_output=True)


class Changes:
    """The sound server's change notifications (`pactl subscribe`), counted,
    so a test re-checks the server's state when it changes instead of
    polling it."""

    def __init__(self, env):
        self.count = 0
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["pactl", "subscribe"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for _ in self.proc.stdout:
            with self.cond:
                self.count += 1
                self.cond.notify_all()

    def until(self, predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
        """Checks `predicate` now and after every change until it holds.
        The count is read before each check, so a change that lands during
        the check is not missed; a re-check each second covers a change
        made before the subscription took hold."""
        deadline = time.monotonic() + timeout
        while True:
            with self.cond:
                seen = self.count
            value = predicate()
            if value:
                return value
            with self.cond:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} not reached within {timeout} s")
                self.cond.wait_for(lambda: self.count != seen, timeout=min(left, 1.0))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join()  # it ends at the pipe's end, then the pipe closes
        self.proc.stdout.close()


def binary_path():
    path = os.environ.get("OSTREL_EAR_BINARY")
    if not path:
        raise RuntimeError("OSTREL_EAR_BINARY is not set (run the test through ctest)")
    return path


class EarProcess:
    """One running ostrel-ear with its three standard streams as pipes.

    stdout is read by a background thread into a queue of raw lines (bytes
    without the line feed); stderr is collected whole. With
    capture_stdout=False nothing reads stdout, so a test can close it.
    """

    def __init__(self, env=None, capture_stdout=True, binary=None):
        self.proc = subprocess.Popen(
            [binary or binary_path()],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            bufsize=0,
        )
        self.pid = self.proc.pid
        self._lines = queue.Queue()
        self._stderr = bytearray()
        self._capture_stdout = capture_stdout
        self._ended = False
        self._threads = [threading.Thread(target=self._drain_stderr, daemon=True)]
        if capture_stdout:
            self._threads.append(threading.Thread(target=self._drain_stdout, daemon=True))
        for t in self._threads:
            t.start()
        # Every event line seen so far, in order, for diagnostics.
        self.seen = []

    # -- background readers -------------------------------------------------

    def _drain_stdout(self):
        partial = b""
        while True:
            chunk = self.proc.stdout.read(65536)
            if not chunk:
                break
            partial += chunk
            *lines, partial = partial.split(b"\n")
            for line in lines:
                self._lines.put(line)
        if partial:
            # A last line without its line feed: a framing fault.
            self._lines.put(b"<unterminated>" + partial)
        self._lines.put(None)

    def _drain_stderr(self):
        while True:
            chunk = self.proc.stderr.read(65536)
            if not chunk:
                break
            self._stderr += chunk

    # -- input --------------------------------------------------------------

    def send(self, command):
        """Sends a dict as one compact JSON line."""
        self.send_raw(json.dumps(command, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")

    def send_raw(self, data):
        """Writes bytes as they are (add b"\\n" yourself)."""
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def close_stdout(self):
        """Closes our end of the child's stdout (only with capture_stdout=False)."""
        self.proc.stdout.close()

    # -- output -------------------------------------------------------------

    def read_line(self, timeout=DEFAULT_TIMEOUT):
        """The next raw output line (bytes, no line feed); None at end of output."""
        if self._ended:
            return None
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output line within {timeout} s; seen: {self._tail()}") from None
        if line is None:
            self._ended = True
        else:
            self.seen.append(line)
        return line

    def read_event(self, timeout=DEFAULT_TIMEOUT):
        """The next event as a dict; fails at the end of output."""
        line = self.read_line(timeout)
        if line is None:
            raise AssertionError(f"output ended; {self._end()}")
        return json.loads(line)

    def wait_for(self, ev, predicate=None, timeout=DEFAULT_TIMEOUT):
        """Reads events until one named `ev` (and matching `predicate`) comes;
        returns it. Events read on the way are kept in self.seen."""
        while True:
            event = self.read_event(timeout)
            if event.get("ev") == ev and (predicate is None or predicate(event)):
                return event

    def hello(self, timeout=DEFAULT_TIMEOUT):
        """Reads the first line and checks that it is this process's hello."""
        line = self.read_line(timeout)
        expected = b'{"ev":"hello","pid":%d,"version":1}' % self.pid
        if line is None:
            raise AssertionError(f"output ended before hello; {self._end()}")
        if line != expected:
            raise AssertionError(f"first line {line!r}, expected {expected!r}")
        return line

    def remaining_lines(self, timeout=DEFAULT_TIMEOUT):
        """All lines up to the end of output."""
        lines = []
        while True:
            line = self.read_line(timeout)
            if line is None:
                return lines
            lines.append(line)

    # -- the end ------------------------------------------------------------

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process still running after {timeout} s; seen: {self._tail()}") from None

    def stderr(self):
        """What the process wrote to stderr (complete once finish() returned)."""
        return bytes(self._stderr)

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """Closes stdin, waits for the exit, checks status 0 and an empty
        stderr; returns the output lines not read yet."""
        self.close_stdin()
        status = self.wait_exit(timeout)
        for t in self._threads:
            t.join(timeout)
        lines = []
        if self._capture_stdout:
            lines = self.remaining_lines(timeout)
        if status != 0:
            raise AssertionError(f"exit status {status}; stderr: {bytes(self._stderr)[:2000]!r}")
        if self._stderr:
            raise AssertionError(f"stderr not empty: {bytes(self._stderr)[:2000]!r}")
        return lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def _end(self):
        """How the process ended, for output that ended while a test still
        waited: an exit and a crash (a negative status names the signal)
        differ, and a sanitizer build's report is on stderr."""
        try:
            status = self.proc.wait(timeout=DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            status = "none (stdout closed, still running)"
        self._threads[0].join(DEFAULT_TIMEOUT)  # stderr read to its end
        return f"exit status {status}; stderr: {bytes(self._stderr)[:2000]!r}; seen: {self._tail()}"

    def _tail(self):
        return [l[:200] for l in self.seen[-5:]]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if stream and not stream.closed:
                    stream.close()
            except OSError:
                pass
        return False
