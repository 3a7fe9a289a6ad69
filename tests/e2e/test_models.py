"""scripts/models against a made-up model hub served on this machine (so no
network): a model is fetched from its pinned revision, installed whole and
left alone once it matches its pins; a file whose bytes or size do not match
its pin, or that the hub lacks, is refused and the installed model stays as
it was; a damaged installed file is found and only it is fetched again; and
a tiny checkpoint converted for the benchmark's reference run holds every
variable in the converted layout, the projections fused."""

import hashlib
import http.server
import json
import os
import shutil
import struct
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


# A checkpoint of width 2, one layer each side: every tensor the converter
# reads, each holding small integers (exact in half precision) that tell
# the tensors apart.
CONFIG = {"d_model": 2, "encoder_layers": 1, "decoder_layers": 1, "encoder_attention_heads": 1,
          "decoder_attention_heads": 1, "vocab_size": 3}
GENERATION = {"suppress_tokens": [1], "begin_suppress_tokens": [2], "alignment_heads": [[0, 0]],
              "lang_to_id": {"<|en|>": 2}}
TOKENIZER = {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}}, "added_tokens": [{"id": 2, "content": "<|en|>"}]}


def checkpoint_tensors():
    shapes = {"model.encoder.conv1.weight": [2, 1, 3], "model.encoder.conv1.bias": [2],
              "model.encoder.conv2.weight": [2, 2, 3], "model.encoder.conv2.bias": [2],
              "model.encoder.embed_positions.weight": [2, 2], "model.decoder.embed_tokens.weight": [3, 2],
              "model.decoder.embed_positions.weight": [2, 2]}
    for norm in ("model.encoder.layer_norm", "model.decoder.layer_norm"):
        shapes.update({norm + ".weight": [2], norm + ".bias": [2]})
    for side in ("encoder", "decoder"):
        p = "model.%s.layers.0." % side
        attentions = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
        for a in attentions:
            for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                shapes[p + a + "." + proj + ".weight"] = [2, 2]
                if proj != "k_proj":
                    shapes[p + a + "." + proj + ".bias"] = [2]
            shapes.update({p + a + "_layer_norm.weight": [2], p + a + "_layer_norm.bias": [2]})
        shapes.update({p + "fc1.weight": [8, 2], p + "fc1.bias": [8], p + "fc2.weight": [2, 8],
                       p + "fc2.bias": [2], p + "final_layer_norm.weight": [2], p + "final_layer_norm.bias": [2]})
    values = {}
    for k, (name, shape) in enumerate(sorted(shapes.items())):
        count = 1
        for d in shape:
            count *= d
        values[name] = (shape, [float(20 * k + i) for i in range(count)])
    return values


def safetensors(tensors):
    header, data = {}, b""
    for name, (shape, values) in tensors.items():
        raw = struct.pack("<%df" % len(values), *values)
        header[name] = {"dtype": "F32", "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


def read_converted(path):
    """name -> (dims, type id, values) of a converted file, and its aliases."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        out = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return out

    def string():
        nonlocal at
        (length,) = take("H")
        at += length
        return data[at - length:at - 1].decode()

    assert take("I") == (6,) and string() == "WhisperSpec" and take("I") == (3,)
    variables, names = {}, []
    for _ in range(take("I")[0]):
        name = string()
        (rank,) = take("B")
        dims = list(take("%dI" % rank))
        dtype, size = take("BI")
        item = {1: "b", 2: "h", 4: "e"}[dtype]
        variables[name] = (dims, dtype, list(take("%d%s" % (size // struct.calcsize(item), item))))
        names.append(name)
    aliases = [(string(), string()) for _ in range(take("I")[0])]
    assert at == len(data)
    return names, variables, aliases


class Catalogue(unittest.TestCase):
    def test_the_packages_catalogue_offers_the_models_set_up_installs_at_their_pins(self):
        # The product downloads what the catalogue lists; set-up what the
        # pins list: one model, one revision, the same bytes.
        with open(os.path.join(ROOT, "data", "models.json")) as f:
            offered = {m["name"]: m for m in json.load(f)["whisper"]}
        with open(os.path.join(ROOT, "data", "whisper-models.json")) as f:
            pins = json.load(f)
        self.assertEqual(set(offered), set(pins))
        for name, pin in pins.items():
            model = offered[name]
            self.assertEqual(model["multilingual"], not name.endswith(".en"), name)
            files = {f["name"]: f for f in model["files"]}
            self.assertEqual(set(files), set(pin["files"]), name)
            for file, want in pin["files"].items():
                got = files[file]
                self.assertEqual((got["size"], got["sha256"]), (want["size"], want["sha256"]), (name, file))
                self.assertEqual(got["url"], f"https://huggingface.co/{pin['repository']}/resolve/"
                                             f"{pin['revision']}/{file}")


class Reference(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-reference-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tensors = checkpoint_tensors()
        files = {"model.safetensors": safetensors(self.tensors), "config.json": json.dumps(CONFIG).encode(),
                 "generation_config.json": json.dumps(GENERATION).encode(),
                 "tokenizer.json": json.dumps(TOKENIZER).encode()}
        self.installed = os.path.join(self.dir, "models", "whisper-x")
        os.makedirs(self.installed)
        for name, data in files.items():
            with open(os.path.join(self.installed, name), "wb") as f:
                f.write(data)
        self.manifest = os.path.join(self.dir, "manifest.json")
        with open(self.manifest, "w") as f:
            json.dump({"x": {"repository": REPOSITORY, "revision": REVISION,
                             "files": {n: {"sha256": sha(d), "size": len(d)} for n, d in files.items()}}}, f)

    def convert(self):
        return subprocess.run(["python3", MODELS, "--manifest", self.manifest, "--root",
                               os.path.join(self.dir, "models"), "--reference", "--reference-root",
                               os.path.join(self.dir, "reference"), "x"], capture_output=True, text=True)

    def values(self, *names):
        return [v for n in names for v in self.tensors[n][1]]

    def test_the_converted_folder_holds_the_fused_layout(self):
        done = self.convert()
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = os.path.join(self.dir, "reference", "whisper-x")
        names, variables, aliases = read_converted(os.path.join(folder, "model.bin"))
        self.assertEqual(names, sorted(names))
        self.assertEqual(aliases, [("decoder/projection/weight", "decoder/embeddings/weight")])
        # 12 arrays per encoder layer, 20 per decoder layer, 11 outside them.
        self.assertEqual(sum(1 for n in names if variables[n][1] == 4), 12 + 20 + 11)
        e, d = "model.encoder.layers.0.self_attn.", "model.decoder.layers.0.encoder_attn."
        qkv = variables["encoder/layer_0/self_attention/linear_0/weight"]
        self.assertEqual(qkv[0], [6, 2])
        self.assertEqual(qkv[2], self.values(e + "q_proj.weight", e + "k_proj.weight", e + "v_proj.weight"))
        self.assertEqual(variables["encoder/layer_0/self_attention/linear_0/bias"][2],
                         self.values(e + "q_proj.bias") + [0.0, 0.0] + self.values(e + "v_proj.bias"))
        self.assertEqual(variables["decoder/layer_0/attention/linear_1/weight"][2],
                         self.values(d + "k_proj.weight", d + "v_proj.weight"))
        self.assertEqual(variables["decoder/layer_0/attention/linear_1/bias"][2],
                         [0.0, 0.0] + self.values(d + "v_proj.bias"))
        self.assertEqual(variables["decoder/layer_0/attention/linear_0/weight"][2], self.values(d + "q_proj.weight"))
        self.assertEqual(variables["decoder/layer_0/attention/layer_norm/gamma"][2],
                         self.values("model.decoder.layers.0.encoder_attn_layer_norm.weight"))
        self.assertEqual(variables["encoder/layer_0/ffn/linear_1/weight"][0], [2, 8])
        self.assertEqual(variables["encoder/conv2/weight"][0], [2, 2, 3])
        self.assertEqual(variables["decoder/activation"][1:], (1, [3]))
        self.assertEqual(variables["decoder/num_heads"][1:], (2, [1]))
        with open(os.path.join(folder, "config.json")) as f:
            self.assertEqual(json.load(f), {"alignment_heads": [[0, 0]], "lang_ids": [2], "suppress_ids": [1],
                                            "suppress_ids_begin": [2]})
        with open(os.path.join(folder, "vocabulary.json")) as f:
            self.assertEqual(json.load(f), ["a", "b", "<|en|>"])
        again = self.convert()
        self.assertEqual((again.returncode, again.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
