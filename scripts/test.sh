#!/bin/bash
# Builds tunlark and runs every test: unit tests (plain, under ASan and
# UBSan, and under TSan in a clang build that checks the lock annotations),
# the fuzz targets, the end-to-end tests in network namespaces (the
# concurrency suite also against the TSan build), the browser tests, and last
# a check that no log or output of theirs shows a secret.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh test

# The tests run tunlark only in namespaces of their own: the machine's
# installation, WireGuard files and packet filter must come out unchanged.
host_state_before=$(bash tests/e2e/host_state.sh)

echo "== build"
cmake -S . -B build -G Ninja -DTUNLARK_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DTUNLARK_WERROR=ON -DTUNLARK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== clang build with the lock analysis; unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DTUNLARK_WERROR=ON \
  -DTUNLARK_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzz targets"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DTUNLARK_WERROR=ON \
  -DTUNLARK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"

export TUNLARK_BINARY="$root/build/tunlark"
# Every lab keeps its logs and the secrets it saw here, for the last check.
export TUNLARK_E2E_ARTIFACTS="$root/build/e2e-artifacts"
rm -rf "$TUNLARK_E2E_ARTIFACTS"
mkdir -p "$TUNLARK_E2E_ARTIFACTS/console"
passed=0
failed=0
run_suite() {
  local name=$1
  shift
  echo "== $name"
  # The console output is kept too; pipefail gives the suite's own status.
  if "$@" 2>&1 | tee "$TUNLARK_E2E_ARTIFACTS/console/${name//[^A-Za-z0-9_.-]/_}.out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

run_suite "fuzz targets, 30 s each" bash scripts/fuzz.sh

# The fault suites run long; each runs once below, not in these two loops.
is_fault_suite() {
  case "$(basename "$1")" in
    crash_test.sh | concurrency_test.sh | fulldisk_test.sh) return 0 ;;
  esac
  return 1
}
for t in tests/e2e/*_test.sh; do
  [ -e "$t" ] && ! is_fault_suite "$t" || continue
  run_suite "e2e $(basename "$t")" bash "$t"
done

# The same suites against the sanitizer build: a memory or undefined-behaviour
# fault aborts the panel, and the suite fails.
for t in tests/e2e/*_test.sh; do
  [ -e "$t" ] && ! is_fault_suite "$t" || continue
  TUNLARK_BINARY="$root/build-asan/tunlark" run_suite "e2e $(basename "$t") under sanitizers" bash "$t"
done

run_suite "e2e fulldisk_test.sh" bash tests/e2e/fulldisk_test.sh
TUNLARK_BINARY="$root/build-asan/tunlark" run_suite "e2e fulldisk_test.sh under sanitizers" \
  bash tests/e2e/fulldisk_test.sh
run_suite "e2e crash_test.sh" bash tests/e2e/crash_test.sh
run_suite "e2e concurrency_test.sh" bash tests/e2e/concurrency_test.sh
TUNLARK_BINARY="$root/build-tsan/tunlark" run_suite "e2e concurrency_test.sh under ThreadSanitizer" \
  bash tests/e2e/concurrency_test.sh

if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --silent)
  for t in tests/browser/*.test.mjs; do
    [ -e "$t" ] || continue
    run_suite "browser $(basename "$t")" node --test "$t"
  done
fi

initial_password=$(sed -n 's/^TUNLARK_INITIAL_PASSWORD:STRING=//p' build/CMakeCache.txt)
run_suite "no secret in any log or output" \
  bash scripts/check_secrets.sh "$TUNLARK_E2E_ARTIFACTS" "$initial_password"

host_left_alone() {
  local after
  after=$(bash tests/e2e/host_state.sh)
  [ "$host_state_before" == "$after" ] && return 0
  echo "the tests changed the host:"
  diff <(echo "$host_state_before") <(echo "$after")
  return 1
}
run_suite "host left alone" host_left_alone

echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
