#!/usr/bin/env python3
"""The neural engine's reference run: faster-whisper on CTranslate2 decodes
the speech benchmark with the settings our engine must agree with. Bench
only: never part of the product or of CI.

    bench/neural_reference.py MODEL_DIR SET_DIR... [--out FILE.jsonl]
        [--compute-type float32|int8|...] [--threads 1] [--beam-size 1]
        [--fallback] [--language en] [--no-speech-threshold P]

MODEL_DIR is a CTranslate2 Whisper folder (/usr/share/ostrel-ear/models/
whisper-tiny.en); each SET_DIR a 16 kHz mono 16-bit set made by
bench/speech/to16k.sh (WAVs + transcripts.tsv "file<TAB>words"; a file may
name another set's WAV, as turns does with ../flite/).

The first run makes its own virtual environment under
~/.cache/ostrel-ear/reference-venv (needs python3-venv on Debian) with the
pinned packages below, from the Python Package Index, and every run
re-executes itself inside it.

Every utterance is its own transcribe() call, given the WAV's samples as
float32 (int16 / 32768, no resampling), the input our engine reads. Default
settings, the agreement settings: compute_type float32, cpu_threads 1,
beam_size 1, temperature 0 only (no fallback), without_timestamps,
suppress_blank, suppress_tokens [-1], language "en", no previous text
(condition_on_previous_text False), no VAD, and no_speech_threshold None so
that no window is dropped as silence and every utterance has its tokens and
no_speech_prob (--no-speech-threshold 0.6 restores faster-whisper's skip).
--fallback: temperatures 0, 0.2 ... 1.0 with best_of 5, compression ratio
2.4 and log-probability -1.0 thresholds (faster-whisper's defaults).
--compute-type int8: int8 weights (CTranslate2 quantises at load).

Output, one JSON line per utterance (--out, default stdout is kept for the
summary): {"set", "file", "text" (the segments' text joined, as decoded),
"tokens" (text token ids, no special or timestamp tokens), "seconds" (wall
time of the call), "cpu_seconds" (CPU time of the process over the call:
on a shared machine this is the steadier figure), "no_speech_prob",
"avg_logprob" (of the utterance's first window; all sets are under 30 s)}.
A WAV that an earlier set of the same run decoded (turns names flite's) is
not decoded again: each utterance is its own call on the same samples, so
its line repeats that result, timings included.

Summary per set, printed: utterances, reference words, word errors, WER,
audio seconds, decode seconds (wall and CPU) and real-time factor (decode /
audio); and the model's load time.

WER: word-level edit distance (substitutions + deletions + insertions) over
the reference's word count, summed over the set. Both sides are normalised
the same simple way, which the C++ bench matches:
  1. lowercase (Unicode);
  2. the right single quote U+2019 becomes an apostrophe ';
  3. every character that is not a letter or a number (Unicode categories
     L* and N*) or an apostrophe becomes a space;
  4. split on white space; apostrophes at either end of a word are removed
     and a word left empty is dropped.
So "Let's meet at 10:30." is [let's, meet, at, 10, 30]. Numbers are not
spelled out: "ten" against "10" counts as an error for any engine.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import unicodedata
import wave

VENV = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                    "ostrel-ear", "reference-venv")
# The whole resolved set, so that a later run gets the same reference.
PINS = [
    "faster-whisper==1.2.1", "ctranslate2==4.8.1", "numpy==2.4.6", "tokenizers==0.23.3",
    "huggingface_hub==2.7.0", "av==18.1.1", "onnxruntime==1.32.0", "tqdm==4.70.2",
    "anyio==4.16.0", "click==8.5.1", "filelock==4.6.1", "flatbuffers==26.12.11",
    "fsspec==2026.9.0", "h11==0.16.0", "hf-xet==1.8.2", "httpcore2==2.18.1", "httpx2==2.18.1",
    "idna==3.22", "packaging==26.4", "protobuf==7.37.0", "PyYAML==6.0.5",
    "truststore==0.10.5", "typing_extensions==4.16.0",
]


def in_venv():
    return os.path.realpath(sys.prefix) == os.path.realpath(VENV)


def enter_venv():
    """Makes or refreshes the environment when its pins changed, then runs
    this script again inside it."""
    python = os.path.join(VENV, "bin", "python")
    stamp = os.path.join(VENV, "pins.txt")
    wanted = "\n".join(PINS) + "\n"
    have = open(stamp).read() if os.path.exists(stamp) else None
    if have != wanted:
        print("reference: making %s" % VENV, file=sys.stderr)
        subprocess.run([sys.executable, "-m", "venv", "--clear", VENV], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "--no-deps", "--only-binary", ":all:", *PINS], check=True)
        with open(stamp, "w") as f:
            f.write(wanted)
    os.execv(python, [python, os.path.abspath(__file__), *sys.argv[1:]])


def normalise(text):
    text = text.lower().replace("\u2019", "'")
    kept = "".join(c if c == "'" or unicodedata.category(c)[0] in "LN" else " " for c in text)
    return [w for w in (w.strip("'") for w in kept.split()) if w]


def word_errors(ref, hyp):
    """Edit distance between two word lists."""
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[-1]


def read_set(folder):
    with open(os.path.join(folder, "transcripts.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                name, words = line.rstrip("\n").split("\t", 1)
                yield name, os.path.normpath(os.path.join(folder, name)), words


def read_wav(path, np):
    with wave.open(path) as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            sys.exit("reference: %s is not 16 kHz mono 16-bit; make the set with "
                     "bench/speech/to16k.sh" % path)
        frames = w.readframes(w.getnframes())
    return np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0


def options(args):
    common = dict(language=args.language, beam_size=args.beam_size, without_timestamps=True,
                  suppress_blank=True, suppress_tokens=[-1], condition_on_previous_text=False,
                  vad_filter=False, no_speech_threshold=args.no_speech_threshold)
    if args.fallback:
        return dict(common, best_of=5, temperature=[0.0, 0.2, 0.4, 0.6, 0.8, 1.0],
                    compression_ratio_threshold=2.4, log_prob_threshold=-1.0)
    return dict(common, temperature=0.0)


def decode(model, audio, opts, eot):
    wall, cpu = time.perf_counter(), time.process_time()
    segments, _ = model.transcribe(audio, **opts)
    segments = list(segments)  # the generator decodes as it is read
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    first = segments[0] if segments else None
    return {
        "text": "".join(s.text for s in segments),
        "tokens": [t for s in segments for t in s.tokens if t < eot],
        "seconds": round(wall, 4),
        "cpu_seconds": round(cpu, 4),
        "no_speech_prob": first.no_speech_prob if first else None,
        "avg_logprob": first.avg_logprob if first else None,
    }


def run(args):
    import numpy as np
    from faster_whisper import WhisperModel

    started = time.perf_counter()
    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type,
                         cpu_threads=args.threads, num_workers=1)
    load = time.perf_counter() - started
    eot = model.hf_tokenizer.token_to_id("<|endoftext|>")
    opts = options(args)
    out = open(args.out, "w", encoding="utf-8") if args.out else sys.stdout
    summary, done = [], {}
    for folder in args.sets:
        name = os.path.basename(os.path.normpath(folder))
        totals = dict(n=0, words=0, errors=0, audio=0.0, wall=0.0, cpu=0.0)
        for file, path, words in read_set(folder):
            audio = read_wav(path, np)
            if path not in done:
                done[path] = decode(model, audio, opts, eot)
            result = done[path]
            out.write(json.dumps(dict(set=name, file=file, **result), ensure_ascii=False) + "\n")
            out.flush()
            ref = normalise(words)
            totals["n"] += 1
            totals["words"] += len(ref)
            totals["errors"] += word_errors(ref, normalise(result["text"]))
            totals["audio"] += len(audio) / 16000.0
            totals["wall"] += result["seconds"]
            totals["cpu"] += result["cpu_seconds"]
        summary.append((name, totals))
    report = sys.stderr if out is sys.stdout else sys.stdout
    print("model %s, %s, %d thread(s), beam %d, %s; load %.3f s"
          % (args.model, args.compute_type, args.threads, args.beam_size,
             "fallback" if args.fallback else "temperature 0", load), file=report)
    print("%-11s %5s %6s %6s %7s %8s %8s %8s %7s %7s" % (
        "set", "utts", "words", "errors", "WER %", "audio s", "wall s", "cpu s", "RTF", "RTFcpu"),
        file=report)
    for name, t in summary:
        audio = t["audio"] or 1.0
        print("%-11s %5d %6d %6d %7.2f %8.1f %8.1f %8.1f %7.3f %7.3f" % (
            name, t["n"], t["words"], t["errors"], 100.0 * t["errors"] / max(t["words"], 1),
            t["audio"], t["wall"], t["cpu"], t["wall"] / audio, t["cpu"] / audio), file=report)
    if out is not sys.stdout:
        out.close()


def main():
    parser = argparse.ArgumentParser(description="faster-whisper reference run over speech sets.")
    parser.add_argument("model", help="CTranslate2 Whisper model folder")
    parser.add_argument("sets", nargs="+", help="16 kHz set folders (to16k.sh)")
    parser.add_argument("--out", help="JSONL file (default: stdout)")
    parser.add_argument("--compute-type", default="float32")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--beam-size", type=int, default=1)
    parser.add_argument("--fallback", action="store_true",
                        help="temperature fallback 0..1.0 as faster-whisper's defaults")
    parser.add_argument("--language", default="en")
    parser.add_argument("--no-speech-threshold", type=float, default=None)
    args = parser.parse_args()
    if not in_venv():
        enter_venv()
    run(args)


if __name__ == "__main__":
    main()
