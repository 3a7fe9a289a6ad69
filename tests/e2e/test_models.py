"""scripts/models on small made-up wheels already in its cache (so no pip
and no network): a model split over two wheels is joined, installed whole
and left alone once it matches its pins; a member that does not match its
pin is refused and the installed model stays as it was; a damaged installed
file is found and replaced."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODELS = os.path.join(ROOT, "scripts", "models")

PART1 = b"\x06\x00\x00\x00WhisperSpec first half|" * 300
PART2 = b"second half, an odd number of bytes" * 301
CONFIG = b'{"suppress_ids_begin": [220, 50256]}'


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Models(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-models-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.root = os.path.join(self.dir, "share", "models")
        os.makedirs(self.cache)

    def wheel(self, name, members):
        path = os.path.join(self.cache, "%s-1.0.0-py3-none-any.whl" % name.replace("-", "_"))
        with zipfile.ZipFile(path, "w") as z:
            for member, data in members.items():
                z.writestr(member, data)
        with open(path, "rb") as f:
            return {"name": name, "version": "1.0.0", "sha256": sha(f.read())}

    def manifest(self, model_bin_sha=None):
        wheels = [self.wheel("x-part-1", {"x1/data/model.bin.part1": PART1}),
                  self.wheel("x-part-2", {"x2/data/model.bin.part2": PART2,
                                          "x2/data/config.json": CONFIG})]
        files = {
            "model.bin": {"sha256": model_bin_sha or sha(PART1 + PART2),
                          "from": ["x1/data/model.bin.part1", "x2/data/model.bin.part2"]},
            "config.json": {"sha256": sha(CONFIG), "from": ["x2/data/config.json"]},
        }
        path = os.path.join(self.dir, "manifest.json")
        with open(path, "w") as f:
            json.dump({"x": {"wheels": wheels, "files": files}}, f)
        return path

    def models(self, manifest, *args):
        return subprocess.run(["python3", MODELS, "--manifest", manifest, "--root", self.root,
                               "--cache", self.cache, *args, "x"], capture_output=True, text=True)

    def installed(self, name="model.bin"):
        with open(os.path.join(self.root, "whisper-x", name), "rb") as f:
            return f.read()

    def test_split_model_is_joined_installed_and_then_left_alone(self):
        manifest = self.manifest()
        self.assertEqual(self.models(manifest, "--check").returncode, 1)
        first = self.models(manifest)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.installed(), PART1 + PART2)
        self.assertEqual(self.installed("config.json"), CONFIG)
        self.assertEqual(sorted(os.listdir(self.root)), ["whisper-x"])
        inode = os.stat(os.path.join(self.root, "whisper-x", "model.bin")).st_ino
        again = self.models(manifest)
        self.assertEqual((again.returncode, again.stdout), (0, ""))
        self.assertEqual(os.stat(os.path.join(self.root, "whisper-x", "model.bin")).st_ino, inode)
        self.assertEqual(self.models(manifest, "--check").returncode, 0)

    def test_a_member_that_does_not_match_its_pin_is_refused(self):
        self.assertEqual(self.models(self.manifest()).returncode, 0)
        good = self.installed()
        # The pin of a newer release, while the wheels still hold the old bytes.
        done = self.models(self.manifest(model_bin_sha=sha(b"other weights")))
        self.assertEqual(done.returncode, 1)
        self.assertIn("REFUSED: model.bin", done.stderr)
        self.assertEqual(self.installed(), good)
        self.assertEqual(sorted(os.listdir(self.root)), ["whisper-x"])

    def test_a_damaged_installed_file_is_replaced(self):
        manifest = self.manifest()
        self.assertEqual(self.models(manifest).returncode, 0)
        with open(os.path.join(self.root, "whisper-x", "model.bin"), "r+b") as f:
            f.seek(len(PART1) + 7)
            f.write(b"#")
        self.assertEqual(self.models(manifest, "--check").returncode, 1)
        repaired = self.models(manifest)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertIn("model.bin", repaired.stdout)
        self.assertEqual(self.installed(), PART1 + PART2)


if __name__ == "__main__":
    unittest.main()
