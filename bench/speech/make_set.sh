#!/usr/bin/env bash
# Builds the speech benchmark's audio: every sentence of sentences.txt in
# each flite voice there is and in festival's voices, the sentences of
# names.txt in three flite voices, and the real read
# speech of the Debian packages pocketsphinx-testdata and
# asterisk-core-sounds-en(-wav) when they are installed. Everything is written as
# 48 kHz stereo 16-bit WAV, the shape of a desktop stream, with a
# transcripts.tsv (file <TAB> words) per set.
#   bench/speech/make_set.sh OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: make_set.sh OUT_DIR}"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

to48k() { sox -V1 -G "$1" -r 48000 -c 2 -b 16 "$2"; }

# "flite": each voice's sentences in a row, like one speaker at a microphone.
# "turns": the same clips with the voices taking turns sentence by sentence,
# like several speakers on a call (the decoder's adaptation to the speaker
# starts over at every turn). "narrowband": kal's 8 kHz original, telephone
# bandwidth.
speak() {  # speak SET SENTENCES VOICE...
  local set="$1" sentences="$2" v n line name voices=()
  shift 2
  mkdir -p "$out/$set"
  for v in "$@"; do
    flite -lv | grep -qw "$v" && voices+=("$v") && : > "$tmp/$v.tsv"
  done
  : > "$out/$set/turns.tsv"
  n=0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    for v in "${voices[@]}"; do
      name="$(printf '%s-%02d.wav' "$v" "$n")"
      flite -voice "$v" -t "$line" -o "$tmp/s.wav"
      to48k "$tmp/s.wav" "$out/$set/$name"
      printf '%s\t%s\n' "$name" "$line" | tee -a "$out/$set/turns.tsv" >> "$tmp/$v.tsv"
    done
  done < "$sentences"
  for v in "${voices[@]}"; do cat "$tmp/$v.tsv"; done > "$out/$set/transcripts.tsv"
}
speak flite "$here/sentences.txt" kal16 slt rms awb
mkdir -p "$out/turns"
sed 's|^|../flite/|' "$out/flite/turns.tsv" > "$out/turns/transcripts.tsv"
rm "$out/flite/turns.tsv"
speak narrowband "$here/sentences.txt" kal
rm "$out/narrowband/turns.tsv"
# "names": sentences full of names of people, products and places that the
# model's dictionary lacks (names-vocabulary.txt lists them, with others no
# sentence says), for the session vocabulary.
speak names "$here/names.txt" slt rms awb
rm "$out/names/turns.tsv"

# Real recordings with their transcripts ("<s> words </s> (id)" lines).
data=/usr/share/pocketsphinx/test/data
if [ -d "$data/librivox" ]; then
  mkdir -p "$out/real"
  : > "$out/real/transcripts.tsv"
  for set in librivox cards; do
    file="$data/$set/transcription"
    [ -f "$file" ] || file="$data/$set/$set.transcription"
    [ -f "$file" ] || continue
    while IFS= read -r line; do
      id="$(sed -n 's/.*(\(.*\))[[:space:]]*$/\1/p' <<<"$line")"
      words="$(sed 's/([^)]*)[[:space:]]*$//; s/<\/\?s>//g; s/  */ /g; s/^ //; s/ $//' <<<"$line")"
      [ -f "$data/$set/$id.wav" ] || continue
      to48k "$data/$set/$id.wav" "$out/real/$set-$id.wav"
      printf '%s\t%s\n' "$set-$id.wav" "$words" >> "$out/real/transcripts.tsv"
    done < "$file"
  done
fi
# More recordings of the same package: raw 16 kHz clips whose words its own
# tests name.
if [ -f "$data/goforward.raw" ]; then
  while IFS='|' read -r file words; do
    [ -f "$data/$file" ] || continue
    name="raw-$(basename "$file" .raw).wav"
    sox -V1 -t raw -r 16000 -e signed -b 16 -c 1 "$data/$file" -r 48000 -c 2 -b 16 "$out/real/$name"
    printf '%s\t%s\n' "$name" "$words" >> "$out/real/transcripts.tsv"
  done <<'EOF2'
goforward.raw|go forward ten meters
tidigits/dhd.2934z.raw|two nine three four zero
EOF2
fi

# "prompts": real read speech at telephone bandwidth (8 kHz), a professional
# speaker's prompts of the Debian package asterisk-core-sounds-en-wav, with
# the transcripts asterisk-core-sounds-en ships; only prompts of five words
# or more whose transcript is plain words (no digits, no bracketed notes).
sounds=/usr/share/asterisk/sounds/en_US_f_Allison
prompts=/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz
if [ -d "$sounds" ] && [ -f "$prompts" ]; then
  mkdir -p "$out/prompts"
  : > "$out/prompts/transcripts.tsv"
  zcat "$prompts" | grep -E '^[a-z0-9-]+: ' | while IFS= read -r line; do
    id="${line%%: *}"
    words="${line#*: }"
    case "$words" in *[][0-9#*/\&@%\$]*) continue ;; esac
    [ "$(wc -w <<<"$words")" -ge 5 ] || continue
    [ -f "$sounds/$id.wav" ] || continue
    to48k "$sounds/$id.wav" "$out/prompts/prompt-$id.wav"
    printf '%s\t%s\n' "prompt-$id.wav" "$words" >> "$out/prompts/transcripts.tsv"
  done
fi

# "festival": the sentences in festival's own voices, when it is installed
# (a synthetic set, kept apart from the real one).
if command -v text2wave > /dev/null; then
  mkdir -p "$out/festival"
  : > "$out/festival/transcripts.tsv"
  for v in kal_diphone ked_diphone; do
    n=0
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      n=$((n + 1))
      name="$(printf 'fest%s-%02d.wav' "${v%%_*}" "$n")"
      echo "$line" | text2wave -eval "(voice_$v)" -o "$tmp/f.wav" > /dev/null 2>&1 || continue
      to48k "$tmp/f.wav" "$out/festival/$name"
      printf '%s\t%s\n' "$name" "$line" >> "$out/festival/transcripts.tsv"
    done < "$here/sentences.txt"
  done
fi
echo "sets in $out: $(ls "$out" | tr '\n' ' ')"
