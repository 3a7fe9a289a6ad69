#!/usr/bin/env bash
# Builds the echo benchmark's recordings: far-end sentences (flite slt, the
# meeting app's voice) and near-end sentences (flite rms, the user), 16 kHz
# mono 16-bit WAV, plus each far-end sentence through the room's
# reverberation (sox reverb 40 50 60, with a second of tail). bench_echo
# places, delays, attenuates and mixes them.
#   bench/echo/make_room.sh OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: make_room.sh OUT_DIR}"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

sentences="$here/../speech/sentences.txt"
: > "$out/far.tsv"
: > "$out/near.tsv"
n=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  n=$((n + 1))
  [ "$n" -le 16 ] || break
  if [ $((n % 2)) -eq 1 ]; then side=far voice=slt; else side=near voice=rms; fi
  name="$(printf '%s-%02d' "$side" "$n")"
  flite -voice "$voice" -t "$line" -o "$tmp/s.wav"
  sox -V1 -G "$tmp/s.wav" -r 16000 -c 1 -b 16 "$out/$name.wav"
  if [ "$side" = far ]; then
    sox -V1 -G "$out/$name.wav" -b 16 "$out/$name-room.wav" pad 0 1 reverb 40 50 60
  fi
  printf '%s\t%s\n' "$name" "$line" >> "$out/$side.tsv"
done < "$sentences"
