#!/usr/bin/env bash
# Runs the full-decoder fuzz target for the given number of seconds (default
# 600) with the byte mutator and with the PNG-aware one, each from PngSuite on
# its own corpus copy, and counts the distinct libpng messages each reached.
# Messages differ only in quoted names and numbers count once.
#   bash scripts/fuzz-messages.sh 600      (after scripts/fuzz.sh built the targets)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=${FUZZ_OUT:-build/fuzz}
export ASAN_OPTIONS=detect_leaks=0
for variant in bytes png; do
  target=$out/decode_full_fuzzer
  [ "$variant" = bytes ] && target=$out/decode_full_bytes_fuzzer
  rm -rf "$out/messages-$variant" && mkdir -p "$out/messages-$variant/corpus"
  cp "$out"/corpus/decode_full/* "$out/messages-$variant/corpus/"
  PIXMILL_FUZZ_MESSAGES=$out/messages-$variant/raw.txt "$target" -max_total_time="$seconds" -close_fd_mask=3 \
    -max_len=65536 -rss_limit_mb=2048 "$out/messages-$variant/corpus" >/dev/null 2>&1 &
done
wait
for variant in bytes png; do
  sed -E "s/'[^']*'/'…'/g; s/[0-9a-fA-F]*[0-9][0-9a-fA-F]*h?/N/g" "$out/messages-$variant/raw.txt" | sort -u \
    > "$out/messages-$variant/distinct.txt"
  echo "$variant mutator: $(wc -l < "$out/messages-$variant/distinct.txt") distinct libpng messages in ${seconds}s"
done
