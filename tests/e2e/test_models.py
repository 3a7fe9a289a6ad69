"""scripts/models against a made-up model hub served on this machine (so no
network): a model is fetched from its pinned revision, installed whole and
left alone once it matches its pins; a file whose bytes or size do not match
its pin, or that the hub lacks, is refused and the installed model stays as
it was; a damaged installed file is found and only it is fetched again."""

import hashlib
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODELS = os.path.join(ROOT, "scripts", "models")

REPOSITORY = "someone/whisper-x"
REVISION = "0123456789abcdef0123456789abcdef01234567"
FILES = {
    "model.safetensors": b"\x10\x00\x00\x00\x00\x00\x00\x00{}              " + b"weights" * 5000,
    "config.json": b'{"d_model": 384}',
    "tokenizer.json": b'{"model": {"type": "BPE"}}',
}


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Hub(http.server.BaseHTTPRequestHandler):
    """Serves files[path]; records every path asked for."""
    files = {}
    asked = []

    def do_GET(self):
        Hub.asked.append(self.path)
        data = Hub.files.get(self.path)
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@unittest.skipUnless(shutil.which("curl"), "scripts/models fetches with curl, which is not installed")
class Models(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-models-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "share", "models")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.serve(FILES)

    def serve(self, files):
        Hub.files = {"/%s/resolve/%s/%s" % (REPOSITORY, REVISION, name): data for name, data in files.items()}
        Hub.asked = []

    def manifest(self, **pins):
        """The pins of FILES; pins[name] = (sha256, size) overrides one."""
        files = {name: {"sha256": sha(data), "size": len(data)} for name, data in FILES.items()}
        for name, (digest, size) in pins.items():
            files[name.replace("_", ".")] = {"sha256": digest, "size": size}
        path = os.path.join(self.dir, "manifest.json")
        with open(path, "w") as f:
            json.dump({"x": {"repository": REPOSITORY, "revision": REVISION, "files": files}}, f)
        return path

    def models(self, manifest, *args):
        env = dict(os.environ, HF_ENDPOINT="http://127.0.0.1:%d" % self.server.server_port,
                   NO_PROXY="127.0.0.1", no_proxy="127.0.0.1", XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        return subprocess.run(["python3", MODELS, "--manifest", manifest, "--root", self.root, *args, "x"],
                              capture_output=True, text=True, env=env)

    def installed(self, name):
        with open(os.path.join(self.root, "whisper-x", name), "rb") as f:
            return f.read()

    def fetched(self):
        return sorted(path.rsplit("/", 1)[1] for path in Hub.asked)

    def test_a_model_is_fetched_from_its_revision_installed_whole_and_then_left_alone(self):
        manifest = self.manifest()
        self.assertEqual(self.models(manifest, "--check").returncode, 1)
        first = self.models(manifest)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.fetched(), sorted(FILES))
        for name, data in FILES.items():
            self.assertEqual(self.installed(name), data)
        self.assertEqual(sorted(os.listdir(self.root)), ["whisper-x"])
        inode = os.stat(os.path.join(self.root, "whisper-x", "model.safetensors")).st_ino
        Hub.asked = []
        again = self.models(manifest)
        self.assertEqual((again.returncode, again.stdout, Hub.asked), (0, "", []))
        self.assertEqual(os.stat(os.path.join(self.root, "whisper-x", "model.safetensors")).st_ino, inode)
        self.assertEqual(self.models(manifest, "--check").returncode, 0)

    def test_a_file_that_does_not_match_its_pin_is_refused(self):
        self.assertEqual(self.models(self.manifest()).returncode, 0)
        good = self.installed("model.safetensors")
        rows = [
            # what, pins, files served, message
            ("other bytes of the pinned size", {"model_safetensors": (sha(b"x" * len(good)), len(good))},
             FILES, "REFUSED: model.safetensors has SHA-256"),
            ("a size other than the pinned one", {"model_safetensors": (sha(good + b"!"), len(good) + 1)},
             FILES, "REFUSED: model.safetensors is %d bytes" % len(good)),
            ("a file the hub lacks", {"model_safetensors": (sha(b"newer"), 5)},
             {k: v for k, v in FILES.items() if k != "model.safetensors"}, "fetching model.safetensors failed"),
        ]
        for what, pins, served, message in rows:
            with self.subTest(what):
                self.serve(served)
                done = self.models(self.manifest(**pins))
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertIn("nothing of it was installed", done.stderr)
                self.assertEqual(self.installed("model.safetensors"), good)
                self.assertEqual(sorted(os.listdir(self.root)), ["whisper-x"])
        self.assertEqual(os.listdir(os.path.join(self.dir, "cache", "ostrel-ear")), [])

    def test_a_damaged_installed_file_is_fetched_again_alone(self):
        manifest = self.manifest()
        self.assertEqual(self.models(manifest).returncode, 0)
        with open(os.path.join(self.root, "whisper-x", "model.safetensors"), "r+b") as f:
            f.seek(100)
            f.write(b"#")
        self.assertEqual(self.models(manifest, "--check").returncode, 1)
        Hub.asked = []
        repaired = self.models(manifest)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertIn("model.safetensors", repaired.stdout)
        self.assertEqual(self.fetched(), ["model.safetensors"])
        self.assertEqual(self.installed("model.safetensors"), FILES["model.safetensors"])
        self.assertEqual(self.installed("config.json"), FILES["config.json"])


if __name__ == "__main__":
    unittest.main()
