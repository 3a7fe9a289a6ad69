"""The example parents in examples/ (Node.js and Python asyncio) run their
list -> watch -> start -> stop -> quit against the real binary on a private
sound server, with a fake meeting app speaking, so they cannot rot."""

import os
import shutil
import subprocess
import tempfile
import unittest

from ear import DEFAULT_TIMEOUT, Changes, binary_path, start_sound_server, stop_sound_server

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SENTENCE = "Let us review the budget for the next quarter before lunch."
TOOLS = ["pulseaudio", "paplay", "pactl", "flite", "sox"]


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs pulseaudio, flite and sox")
class ExampleParents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ostrel-e2e-ex-", dir="/tmp")
        cls.env = start_sound_server(cls.dir + "/server")
        raw = os.path.join(cls.dir, "raw.wav")
        cls.speech = os.path.join(cls.dir, "speech.wav")
        subprocess.run(["flite", "-voice", "kal16", "-t", SENTENCE, "-o", raw], check=True)
        # The sentence three times with a second of silence around each: the
        # app still speaks while the example captures, whenever it starts.
        subprocess.run(["sox", raw, raw, raw, "-r", "48000", "-c", "2", "-b", "16", cls.speech,
                        "pad", "1", "1"], check=True)

    @classmethod
    def tearDownClass(cls):
        stop_sound_server(cls.dir + "/server")
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_example(self, command):
        app = subprocess.Popen(["paplay", "--client-name=Zoom", "--latency-msec=20", self.speech],
                               env=dict(self.env, PULSE_PROP="application.id=us.zoom.xos"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_for_stream(app.pid)
            done = subprocess.run(command + [binary_path(), "4"], env=self.env, capture_output=True,
                                  text=True, timeout=DEFAULT_TIMEOUT)
        finally:
            app.kill()
            app.wait()
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        out = done.stdout.splitlines()
        self.assertIn(f"app {app.pid} Zoom (us.zoom.xos) meeting", out)
        # The line names the model of the finals after the app.
        self.assertTrue(any(line.startswith(f"started: meeting Zoom#{app.pid} us.zoom.xos (finals by ")
                            for line in out), out)
        self.assertTrue(any(line.startswith("[sys ") for line in out), out)
        self.assertTrue(any(line.startswith("stopped after ") for line in out), out)
        self.assertEqual(out[-1], "done")

    def wait_for_stream(self, pid):
        changes = Changes(self.env)
        try:
            changes.until(lambda: f'"{pid}"' in subprocess.run(["pactl", "list", "sink-inputs"], env=self.env,
                                                                capture_output=True, text=True).stdout,
                          what="the app's stream")
        finally:
            changes.close()

    @unittest.skipUnless(shutil.which("node"), "needs Node.js")
    def test_node_parent(self):
        self.run_example(["node", os.path.join(ROOT, "examples", "parent.js")])

    def test_python_asyncio_parent(self):
        self.run_example(["python3", os.path.join(ROOT, "examples", "parent.py")])


if __name__ == "__main__":
    unittest.main()
