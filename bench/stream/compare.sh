#!/usr/bin/env bash
# Seal, open, encode and decode from file to file through the streaming paths (bench_stream),
# against the tools a user would otherwise pick: `age` for encryption, `gzip -9 | age` for
# compression and encryption, FFmpeg alone for decoding. Wall time and peak resident memory
# (/usr/bin/time -v's "Maximum resident set size") are the median of REPS runs.
#
#   bench/stream/compare.sh [build-dir]        (REPS=3; BIG=1 adds the 8 GiB runs;
#                                               PARTS="crypt text zeros video" picks parts)
#
# Needs the `age` and `gzip` packages (apt-get install age gzip; for this benchmark only), FFmpeg,
# and a build with -DMORVANTILE_BENCH=ON (bench_stream, morvantile). Works in a directory beside
# the build (not in /tmp, which may be memory-backed) and removes it at the end.
#
# Goals: seal -no-compress and open of 1 GiB random at most 1.0x age's wall time and 128 MiB
# peak, also signed and for 8 GiB; seal of 256 MiB of text at most 0.5x `gzip -9 | age`, the
# sealed size within 1% of a single-member level-9 body; open of the 1 GiB-of-zeros container
# within 128 MiB; decode at most 1.05x FFmpeg alone; encode of 64 MiB (archive) within 256 MiB.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "${1:-$root/build}")"
bench="$build/bench/stream/bench_stream"
bin="$build/morvantile"
reps="${REPS:-3}"

# PARTS selects what runs: any of crypt, text, zeros, video, command (all by default); only the
# command part does without bench_stream.
parts="${PARTS:-crypt text zeros video command}"
want() { [[ " $parts " == *" $1 "* ]]; }
needed=(age age-keygen gzip ffmpeg /usr/bin/time "$bin")
[ "$parts" = command ] || needed+=("$bench")
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d "$build/stream-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export MORVANTILE_HOME="$work/home" MORVANTILE_IDENTITY=
export BENCH_PASSPHRASE="bench passphrase, not a secret"

# measure LABEL OUTPUT COMMAND...: medians over REPS runs of the wall time, the processor time
# (user + system, children included), the peak resident memory as /usr/bin/time sees it (the
# largest of the process and the programs it ran) and, for bench_stream, of its own process
# alone. OUTPUT (or "-") is removed and the page cache flushed to disk before each run, so that
# no run pays for another's writing.
measure() {
  local label="$1" output="$2"
  shift 2
  local walls=() cpus=() peaks=() owns=()
  for ((i = 0; i < reps; i++)); do
    [ "$output" = - ] || rm -f "$output"
    sync
    /usr/bin/time -v -o time.txt "$@" >/dev/null 2>run.err || { cat run.err time.txt >&2; exit 1; }
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + t[k]; print s}' time.txt)")
    cpus+=("$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {print u + s}' time.txt)")
    peaks+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)")
    owns+=("$(awk '/^own peak/ {print $3}' run.err)")
  done
  median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
  local own
  own="$(median "${owns[@]}")"
  printf '%-40s %7.2f s %7.2f s cpu %8.1f MiB' "$label" "$(median "${walls[@]}")" \
    "$(median "${cpus[@]}")" "$(echo "$(median "${peaks[@]}") / 1024" | bc -l)"
  if [ -n "$own" ]; then printf ' (own %.1f MiB)' "$(echo "$own / 1024" | bc -l)"; fi
  printf '\n'
}

# ownpeak LABEL COMMAND...: one run; wall time and the peak resident memory of the command's own
# process (VmHWM, read until it exits), without the programs it runs (FFmpeg, yt-dlp).
ownpeak() {
  local label="$1"
  shift
  local start end hwm=0 line
  start="$(date +%s.%N)"
  "$@" >/dev/null 2>run.err &
  local pid=$!
  while line="$(grep VmHWM "/proc/$pid/status" 2>/dev/null)"; do
    hwm="$(echo "$line" | awk '{print $2}')"
    sleep 0.05
  done
  local status=0
  wait "$pid" || status=$?
  end="$(date +%s.%N)"
  printf '%-40s %7.2f s %20s %8.1f MiB own (exit %d)\n' "$label" "$(echo "$end - $start" | bc -l)" \
    "" "$(echo "$hwm / 1024" | bc -l)" "$status"
}


echo "Preparing inputs in $work ..."
"$bin" keygen -no-passphrase -out id.mrvtkey >/dev/null 2>&1
age-keygen -o age.key 2>/dev/null
agepub="$(age-keygen -y age.key)"
head -c 1073741824 /dev/urandom >random.bin
head -c 1073741824 /dev/zero >zeros.bin
# 256 MiB of text: the system's headers and licences, over and over (the repeats lie far
# beyond DEFLATE's 32 KiB window, so they compress as fresh text).
find /usr/include /usr/share/common-licenses -type f \( -name '*.h' -o -path '*licenses*' \) \
  -size -200k -print0 2>/dev/null | sort -z | xargs -0 cat >corpus.txt
while [ "$(stat -c %s corpus.txt)" -lt 268435456 ]; do cat corpus.txt corpus.txt >corpus2.txt; mv corpus2.txt corpus.txt; done
head -c 268435456 corpus.txt >text.txt
rm corpus.txt

echo
printf '%-40s %9s %11s %12s\n' "run" "wall" "processor" "peak RSS"
if want crypt; then
echo "-- 1 GiB random, sealed to an identity, no compression"
measure "age -r" random.age age -r "$agepub" -o random.age random.bin
measure "bench_stream seal -no-compress" random.mrvt "$bench" seal -in random.bin -out random.mrvt -to id.mrvtpub -no-compress
measure "bench_stream seal -no-compress -sign" random-signed.mrvt "$bench" seal -in random.bin -out random-signed.mrvt -to id.mrvtpub -no-compress -sign id.mrvtkey
measure "age -d" random.out age -d -i age.key -o random.out random.age
measure "bench_stream open" random.out "$bench" open -in random.mrvt -out random.out -identity id.mrvtkey
measure "bench_stream open (signed)" random.out "$bench" open -in random-signed.mrvt -out random.out -identity id.mrvtkey
cmp random.bin random.out
rm -f random.age random.out random-signed.mrvt
fi

if want text; then
echo "-- 256 MiB of text, compressed and sealed"
measure "gzip -9 | age -r" text.gz.age bash -c "gzip -9 <text.txt | age -r '$agepub' >text.gz.age"
measure "bench_stream seal" text.mrvt "$bench" seal -in text.txt -out text.mrvt -to id.mrvtpub
"$bench" ratio -in text.txt >ratio.txt 2>/dev/null
printf '   sealed %d bytes; gzip -9 %d; body as members %s\n' "$(stat -c %s text.mrvt)" \
  "$(gzip -9 <text.txt | wc -c)" "$(cat ratio.txt)"
rm -f text.gz.age
fi

if want zeros; then
echo "-- 1 GiB of zeros, compressed container opened"
"$bench" seal -in zeros.bin -out zeros.mrvt -passphrase-env BENCH_PASSPHRASE 2>/dev/null
printf '   container of %d bytes\n' "$(stat -c %s zeros.mrvt)"
measure "bench_stream open (zeros)" zeros.out "$bench" open -in zeros.mrvt -out zeros.out -passphrase-env BENCH_PASSPHRASE
cmp zeros.bin zeros.out
rm -f zeros.out zeros.mrvt
fi

if [ "${BIG:-0}" = 1 ]; then
  echo "-- 8 GiB (sparse), no compression"
  truncate -s 8G big.bin
  reps_saved="$reps"
  reps=1
  measure "age -r (8 GiB)" big.age age -r "$agepub" -o big.age big.bin
  rm -f big.age
  measure "bench_stream seal (8 GiB)" big.mrvt "$bench" seal -in big.bin -out big.mrvt -to id.mrvtpub -no-compress
  measure "bench_stream open (8 GiB)" big.out "$bench" open -in big.mrvt -out big.out -identity id.mrvtkey
  rm -f big.out big.mrvt
  measure "bench_stream seal -sign (8 GiB)" big.mrvt "$bench" seal -in big.bin -out big.mrvt -to id.mrvtpub -no-compress -sign id.mrvtkey
  measure "bench_stream open signed (8 GiB)" big.out "$bench" open -in big.mrvt -out big.out -identity id.mrvtkey
  rm -f big.out big.mrvt big.bin
  reps="$reps_saved"
fi

if want video; then
echo "-- video: encode of 64 MiB (archive), decode against FFmpeg alone"
head -c 67108864 random.bin >v64.bin
"$bench" seal -in v64.bin -out v64.mrvt -passphrase-env BENCH_PASSPHRASE -no-compress 2>/dev/null
# One run: libx264 takes minutes over these 2600 frames, and the point is the memory.
reps_saved="$reps"
reps=1
measure "bench_stream encode (archive)" v64.mp4 "$bench" encode -in v64.mrvt -out v64.mp4 -profile archive
reps="$reps_saved"
rm -f v64.mp4 v64.mrvt
# About 600 frames each: 16 MiB on archive, 64 KiB on social.
for profile in archive social; do
  size=16777216
  [ "$profile" = social ] && size=65536
  head -c "$size" random.bin >"v-$profile.bin"
  "$bench" seal -in "v-$profile.bin" -out "v-$profile.mrvt" -passphrase-env BENCH_PASSPHRASE -no-compress 2>/dev/null
  "$bench" encode -in "v-$profile.mrvt" -out "v-$profile.mp4" -profile "$profile" 2>/dev/null
  measure "ffmpeg alone to raw grey ($profile)" - ffmpeg -v error -i "v-$profile.mp4" -f rawvideo -pix_fmt gray -y /dev/null
  measure "bench_stream decode, ahead ($profile)" - "$bench" decode -in "v-$profile.mp4" -profile "$profile"
  measure "bench_stream decode, plain ($profile)" - "$bench" decode -in "v-$profile.mp4" -profile "$profile" -plain
done
fi

if want command; then
echo "-- the command itself: encode and decode through morvantile, and a looped-frame video"
kdf=(-kdf-time 1 -kdf-memory 65536 -kdf-lanes 1)
head -c 67108864 random.bin >c64.bin
ownpeak "morvantile encode 64 MiB (archive)" "$bin" encode -in c64.bin -out c64.mp4 -profile archive \
  -no-compress -passphrase-env BENCH_PASSPHRASE -preset ultrafast "${kdf[@]}"
ownpeak "morvantile decode 64 MiB (archive)" "$bin" decode -in c64.mp4 -out c64.out -profile archive \
  -passphrase-env BENCH_PASSPHRASE -force
cmp c64.bin c64.out
# One picture of a real video, damaged (its lower half blacked out) and repeated 9000 times: the
# decoder must keep one shard of it, not 9000 frames.
ffmpeg -v error -i c64.mp4 -vf "select=eq(n\,5),drawbox=y=ih/2:h=ih/2:color=black:t=fill" \
  -frames:v 1 -y looped.png
ffmpeg -v error -loop 1 -i looped.png -frames:v 9000 -r 30 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -y looped.mp4
printf '   looped video of %d bytes\n' "$(stat -c %s looped.mp4)"
ownpeak "morvantile decode (looped frame)" "$bin" decode -in looped.mp4 -out looped.out \
  -profile archive -passphrase-env BENCH_PASSPHRASE -force
rm -f c64.bin c64.mp4 c64.out looped.png looped.mp4 looped.out
fi
