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
# One message per code path: a chunk name that is no known chunk type becomes
# "????", and quoted names and numbers do not count.
for variant in bytes png; do
  node -e '
    const known = new Set("IHDR PLTE IDAT IEND tRNS gAMA cHRM sRGB iCCP sBIT bKGD pHYs oFFs tIME tEXt zTXt iTXt eXIf hIST sPLT sCAL pCAL sTER".split(" "));
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
    const out = new Set(lines.map((m) => {
      const at = m.indexOf(": ");
      if (at > 0 && !known.has(m.slice(0, at)) && !/ /.test(m.slice(0, at))) m = "????" + m.slice(at);
      return m.replace(/\x27[^\x27]*\x27/g, "\x27…\x27").replace(/\b[0-9a-fA-F]+h\b/g, "N").replace(/\b[0-9]+\b/g, "N");
    }));
    require("fs").writeFileSync(process.argv[2], [...out].sort().join("\n") + "\n");
  ' "$out/messages-$variant/raw.txt" "$out/messages-$variant/distinct.txt"
  echo "$variant mutator: $(wc -l < "$out/messages-$variant/distinct.txt") distinct libpng messages in ${seconds}s"
done
