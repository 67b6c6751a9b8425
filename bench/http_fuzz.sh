#!/usr/bin/env bash
# Fuzzes the sanitizer build over raw sockets (bench/http_fuzz.py) for a while, then sends JSON
# nested to the reader's depth limit to every JSON endpoint, and counts the sanitizer reports in
# the service's log (goal 0) and whether it still answers.
# Usage: bench/http_fuzz.sh <ondrel sanitizer binary> [seconds, default 600] [depth limit]
set -euo pipefail
bin=${1:?usage: bench/http_fuzz.sh <ondrel binary> [seconds] [depth]}
seconds=${2:-600}
depth=${3:-0}
source "$(dirname "$0")/lib.sh" fuzz
echo "cores: $(nproc)"
start_redis
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
start_ondrel "$bin"
for i in $(seq 1 20); do head -c $((i * 1000)) /dev/urandom > "$work/files/fz$i.bin"; done
python3 "$(dirname "$0")/http_fuzz.py" "$hport" "$seconds" --depth "$depth"
alive=no
curl -s -m 5 -o /dev/null "http://127.0.0.1:$hport/health" && alive=yes
echo "service answers after the run: $alive"
kill -TERM "$opid" 2>/dev/null || true
wait "$opid" 2>/dev/null || true
reports=$(grep -cE "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|CHECK failed" \
  "$work/ondrel.log" || true)
echo "sanitizer reports: $reports"
grep -m 5 -A 30 -E "ERROR: AddressSanitizer|runtime error:|CHECK failed" "$work/ondrel.log" || true
if [ -n "${FUZZ_LOG:-}" ]; then cp "$work/ondrel.log" "$FUZZ_LOG"; fi
