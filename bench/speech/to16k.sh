#!/usr/bin/env bash
# Makes 16 kHz mono 16-bit copies of a speech set built by make_set.sh, the
# input the Whisper models take, so that the reference run and our own
# engine read the very same samples from disk rather than each resampling on
# its own. Every set folder (one with a transcripts.tsv) is copied under the
# same name with the same file names and its transcripts.tsv unchanged; a
# set that only points into another (turns -> ../flite) keeps working.
#   bench/speech/to16k.sh IN_SET_DIR OUT_SET_DIR
set -euo pipefail
in="${1:?usage: to16k.sh IN_SET_DIR OUT_SET_DIR}"
out="${2:?usage: to16k.sh IN_SET_DIR OUT_SET_DIR}"

found=0
for tsv in "$in"/*/transcripts.tsv; do
  [ -f "$tsv" ] || continue
  found=1
  dir="$(dirname "$tsv")"
  set="$(basename "$dir")"
  mkdir -p "$out/$set"
  n=0
  for wav in "$dir"/*.wav; do
    [ -f "$wav" ] || continue
    # -c 1 averages the channels (the stereo is one voice twice); rate -v
    # is sox's best band-limited resampler; -G lowers the gain only where
    # the resampled wave would clip.
    sox -V1 -G "$wav" -c 1 -b 16 "$out/$set/$(basename "$wav")" rate -v 16000
    n=$((n + 1))
  done
  cp "$tsv" "$out/$set/transcripts.tsv"
  echo "$set: $n files"
done
[ "$found" -eq 1 ] || { echo "to16k.sh: no set (*/transcripts.tsv) in $in" >&2; exit 1; }
