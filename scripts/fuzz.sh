#!/bin/bash
# Runs every libFuzzer target of build-fuzz for FUZZ_SECONDS (30) on a scratch
# copy of its seed corpus in tests/fuzz/corpus/, as many at once as there are
# cores. Any crash, sanitizer report, leak or broken check fails the run; the
# input that caused it is kept in build-fuzz/findings/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
bin=build-fuzz/tests/fuzz
findings=build-fuzz/findings
work=$(mktemp -d /tmp/tunlark-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"
parallel=${FUZZ_JOBS:-$(nproc)}

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  # A network namespace of its own: the form target talks to the panel's
  # HTTP server on a loopback that nothing else shares.
  if unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
    "$bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" \
    "$work/$name" "tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    echo "ok   fuzz $name ($(grep -o 'Done [0-9]* runs' "$work/$name.log"))"
  else
    echo "FAIL fuzz $name"
    grep -E -A30 'ERROR|check failed|runtime error' "$work/$name.log" | head -60
    return 1
  fi
}

targets=()
for exe in "$bin"/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
passed=0
failed=0
pids=()
names=()
wait_one() {
  if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  ((${#pids[@]} >= parallel)) && wait_one
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
while ((${#pids[@]})); do wait_one; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
