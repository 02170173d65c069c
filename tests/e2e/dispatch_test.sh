#!/bin/bash
# The command words of the built binary: help, version, the installed test,
# the path rule and unknown words, with their exact output and exit statuses.
#
# Every run happens in a private mount namespace with fresh tmpfs mounts over
# /etc/systemd/system (where the unit file is made or left out), /root, /home,
# /opt and /usr/local/bin, so the host's own files are neither seen nor touched.
set -uo pipefail

BIN=${TUNLARK_BINARY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/tunlark}
WORK=$(mktemp -d /tmp/tunlark-dispatch-XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); }
fail() {
  FAILED=$((FAILED + 1))
  echo "FAIL: $*"
}

# A copy outside the covered folders: runs placed in /root, /home or /opt copy
# it from here.
cp "$BIN" "$WORK/tunlark" || exit 1
URL=$(sed -n 's/^TUNLARK_INSTALL_SCRIPT_URL:STRING=//p' "$(dirname "$BIN")/CMakeCache.txt" 2>/dev/null)
URL=${URL:-https://raw.githubusercontent.com/tunlark/tunlark/main/install.sh}
ID=$(printf '%x%04x' $$ $RANDOM)

# run SETUP PROGRAM ARGS...: SETUP is shell run inside the namespace first
# (unit, root_copy, home_copy and installed below are helpers for it).
# Sets STATUS; standard output and error land in $WORK/out and $WORK/err.
run() {
  local setup=$1
  shift
  # shellcheck disable=SC2016 # the script is expanded by the inner shell
  SRC="$WORK/tunlark" ID=$ID unshare --mount --propagation private sh -c '
    set -e
    for d in /etc/systemd/system /root /home /opt /usr/local/bin; do
      mount -t tmpfs tmpfs "$d"
    done
    unit() { : >/etc/systemd/system/tunlark.service; }
    root_copy() { mkdir "/root/tunlark-test-$ID"; cp "$SRC" "/root/tunlark-test-$ID/tunlark"; }
    home_copy() { mkdir -p /home/user; cp "$SRC" /home/user/tunlark; }
    installed() {
      mkdir /opt/tunlark && cp "$SRC" /opt/tunlark/tunlark
      ln -s /opt/tunlark/tunlark /usr/local/bin/tunlark
    }
    '"$setup"'
    set +e
    exec "$@"' sh "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
  STATUS=$?
}

# check NAME EXPECTED_FILE EXPECTED_STATUS: compares the last run's output
# byte for byte, its status, and that it wrote nothing to standard error.
check() {
  local name=$1 expected=$2 status=$3
  if ! cmp -s "$expected" "$WORK/out"; then
    fail "$name: output differs"
    diff <(od -c "$expected") <(od -c "$WORK/out") | head -10
  elif [ "$STATUS" != "$status" ]; then
    fail "$name: exit status $STATUS, want $status"
  elif [ -s "$WORK/err" ]; then
    fail "$name: wrote to standard error: $(head -c 300 "$WORK/err")"
  else
    pass
  fi
}

cp "$(dirname "$0")/data/help.txt" "$WORK/help"

printf 'tunlark version 1.0.0\n' >"$WORK/version"

{
  printf '\n'
  printf '❌ TUNLARK не установлен!\n'
  printf '\n'
  printf 'Сначала установите:\n'
  printf '   sudo tunlark install\n'
  printf '\n'
  printf 'Или используйте install.sh:\n'
  printf '   curl -fsSL %s | sudo bash\n' "$URL"
  printf '\n'
} >"$WORK/not_installed"

# unknown WORD: the unknown-word line, an empty line, then the help text.
unknown() {
  printf 'Неизвестная команда: %s\n\n' "$1" >"$WORK/unknown"
  cat "$WORK/help" >>"$WORK/unknown"
}

# path_rule EXE WORD: the block that refuses management through EXE.
path_rule() {
  {
    printf '\n'
    printf '⚠️  Команды управления работают только через PATH\n'
    printf '\n'
    printf 'Используйте:\n'
    printf '   tunlark %s\n' "$2"
    printf '\n'
    printf 'А не:\n'
    printf '   %s %s\n' "$1" "$2"
    printf '\n'
  } >"$WORK/path_rule"
}

# Help and version work whether or not installed, with any further words.
for word in help -h --help; do
  run ':' "$WORK/tunlark" "$word"
  check "$word" "$WORK/help" 0
  run 'unit' "$WORK/tunlark" "$word" extra
  check "$word with the unit file and a further word" "$WORK/help" 0
done
for args in "version" "-v" "--version" "version extra words"; do
  # shellcheck disable=SC2086
  run ':' "$WORK/tunlark" $args
  check "$args" "$WORK/version" 0
done

# Without the unit file every other word ends in the not-installed block.
for word in frobnicate HELP start status delete; do
  run ':' "$WORK/tunlark" "$word"
  check "$word without the unit file" "$WORK/not_installed" 1
done
run 'ln -s /etc/systemd/system/gone /etc/systemd/system/tunlark.service' "$WORK/tunlark" status
check "a dangling unit-file link is not installed" "$WORK/not_installed" 1

# With the unit file, words are matched exactly and case-sensitively.
unknown HELP
run 'unit' "$WORK/tunlark" HELP
check "HELP with the unit file" "$WORK/unknown" 1
unknown frobnicate
run 'unit' "$WORK/tunlark" frobnicate and more
check "an unknown word with the unit file" "$WORK/unknown" 1

# The path rule: management through a copy under /root/ or /home/ is refused.
root_exe="/root/tunlark-test-$ID/tunlark"
path_rule "$root_exe" status
run 'unit; root_copy' "$root_exe" status
check "status through a copy under /root/" "$WORK/path_rule" 1
path_rule "$root_exe" frobnicate
run 'unit; root_copy' "$root_exe" frobnicate
check "the path rule comes before the unknown word" "$WORK/path_rule" 1
path_rule /home/user/tunlark restart
run 'unit; home_copy' /home/user/tunlark restart
check "restart through a copy under /home/" "$WORK/path_rule" 1
run 'root_copy' "$root_exe" status
check "the installed test comes before the path rule" "$WORK/not_installed" 1
run 'unit; root_copy' "$root_exe" version
check "version through a copy under /root/" "$WORK/version" 0

# Through the link on the search path the executable is the installed copy.
printf '❌ Сервер не запущен\n' >"$WORK/not_running"
run 'unit; installed' /usr/local/bin/tunlark status
check "status through /usr/local/bin/tunlark" "$WORK/not_running" 1
run 'unit; installed' env PATH=/usr/local/bin:/usr/bin:/bin tunlark status
check "status found on the search path" "$WORK/not_running" 1
unknown frobnicate
run 'unit; installed' /usr/local/bin/tunlark frobnicate
check "an unknown word through the installed copy" "$WORK/unknown" 1

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
