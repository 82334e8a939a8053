#!/usr/bin/env bash
# Builds the fuzz targets over the addon's own core sources and runs each for
# the given number of seconds (default 60):  npm run fuzz -- 120
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_OUT:-build/fuzz}
mkdir -p "$out"
CXX=${CXX:-clang++}
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -fexceptions $(pkg-config --cflags libpng16))
libs=($(pkg-config --libs libpng16) -ldeflate $(pkg-config --libs libisal) -lzopfli -lz)

decoder=(src/decode/decoder.cc src/decode/libpng_sessions.cc src/decode/image_data.cc src/decode/formats.cc src/decode/metadata.cc src/decode/signature.cc
  src/decode/fast/idat.cc src/decode/fast/inflate.cc src/decode/fast/inflate_tables.cc src/decode/fast/unfilter.cc src/decode/fast/unfilter_x86.cc src/decode/fast/unfilter_arm.cc src/decode/fast/fast_decode.cc
  src/decode/frames.cc src/decode/frames_table.cc src/decode/frames_compose.cc src/decode/chunks.cc src/common/result_blocks.cc)
# The decoder targets mutate chunk by chunk (fuzz/png_mutator.h); the
# full-decoder target is also built with the plain byte mutator, to compare.
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/decode_fuzzer.cc "${decoder[@]}" "${libs[@]}" -o "$out/decode_fuzzer"
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/decode_full_fuzzer.cc "${decoder[@]}" "${libs[@]}" -o "$out/decode_full_fuzzer"
"$CXX" "${flags[@]}" fuzz/decode_full_fuzzer.cc "${decoder[@]}" "${libs[@]}" -o "$out/decode_full_bytes_fuzzer"
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/decode_diff_fuzzer.cc "${decoder[@]}" "${libs[@]}" -o "$out/decode_diff_fuzzer"
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/stream_decode_fuzzer.cc src/decode/stream_decoder.cc src/decode/stream_read.cc src/common/fiber.cc "${decoder[@]}" "${libs[@]}" -o "$out/stream_decode_fuzzer"
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/stream_fast_fuzzer.cc src/decode/fast/stream_fast.cc src/decode/stream_decoder.cc src/decode/stream_read.cc src/common/fiber.cc "${decoder[@]}" "${libs[@]}" -o "$out/stream_fast_fuzzer"
encoder=(src/encode/encoder.cc src/encode/strips.cc src/encode/filter.cc src/encode/filter_x86.cc src/encode/filter_arm.cc
  src/encode/deflate_zlib.cc src/encode/deflate_libdeflate.cc src/encode/deflate_isal.cc src/encode/deflate_levels.cc
  src/encode/deflate_rows.cc src/encode/deflate_rows_x86.cc)
"$CXX" "${flags[@]}" fuzz/encode_fuzzer.cc "${encoder[@]}" "${decoder[@]}" "${libs[@]}" -o "$out/encode_fuzzer"
"$CXX" "${flags[@]}" fuzz/encode_full_fuzzer.cc "${encoder[@]}" "${decoder[@]}" "${libs[@]}" -o "$out/encode_full_fuzzer"
"$CXX" "${flags[@]}" -DPIXMILL_PNG_MUTATOR fuzz/optimize_fuzzer.cc src/encode/optimize.cc src/encode/deflate_zopfli.cc "${encoder[@]}" "${decoder[@]}" "${libs[@]}" -o "$out/optimize_fuzzer"
"$CXX" "${flags[@]}" fuzz/ops_fuzzer.cc src/ops/pixels.cc -o "$out/ops_fuzzer"
"$CXX" "${flags[@]}" fuzz/scale_fuzzer.cc src/ops/scale.cc src/ops/scale_x86.cc src/ops/scale_arm.cc src/ops/quantize.cc -o "$out/scale_fuzzer"

# The decoder's corpus starts from PngSuite, without the signature the
# target puts in front of every input.
mkdir -p "$out/corpus/decode" "$out/corpus/decode_full" "$out/corpus/decode_diff" "$out/corpus/stream_decode" "$out/corpus/stream_fast" "$out/corpus/encode" "$out/corpus/encode_full" "$out/corpus/ops" "$out/corpus/scale" "$out/corpus/optimize"
for f in test/fixtures/pngsuite/*.png; do
  tail -c +9 "$f" > "$out/corpus/decode/$(basename "$f" .png)"
  # The full decoder's inputs start with a request byte (format and mode).
  byte=$(( $(cksum <<<"$f" | cut -d' ' -f1) % 256 ))
  { printf "\\$(printf '%03o' "$byte")"; tail -c +9 "$f"; } > "$out/corpus/decode_full/$(basename "$f" .png)"
  cp "$out/corpus/decode_full/$(basename "$f" .png)" "$out/corpus/decode_diff/"
  cp "$out/corpus/decode_full/$(basename "$f" .png)" "$out/corpus/optimize/"
  # The stream decoder's take a second byte, the seed of the piece sizes.
  { printf "\\$(printf '%03o' "$byte")\\$(printf '%03o' "$(( byte ^ 0x5a ))")"; tail -c +9 "$f"; } > "$out/corpus/stream_decode/$(basename "$f" .png)"
  cp "$out/corpus/stream_decode/$(basename "$f" .png)" "$out/corpus/stream_fast/"
done
# Inputs that once failed a target, kept in fuzz/regressions/<target>/: each
# run starts from them.
for dir in fuzz/regressions/*/; do
  cp "$dir"* "$out/corpus/$(basename "$dir")/"
done
# The animations of the tests, composited (request byte's high bit) and not.
for f in test/fixtures/apng/*.png; do
  { printf '\201'; tail -c +9 "$f"; } > "$out/corpus/decode_diff/apng-$(basename "$f" .png)"
  { printf '\001'; tail -c +9 "$f"; } > "$out/corpus/decode_diff/apng-own-$(basename "$f" .png)"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
status=0
for target in decode decode_full decode_diff stream_decode stream_fast encode encode_full optimize ops scale; do
  echo "== $target for ${seconds}s"
  # -close_fd_mask=2 silences libpng's messages on the standard error stream.
  "$out/${target}_fuzzer" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$out/${target}-" -max_len=65536 -rss_limit_mb=2048 "$out/corpus/$target" \
    >"$out/$target.log" 2>&1 || status=1
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY|Done " "$out/$target.log" || true
done
exit $status
