#!/bin/bash
# Fails when the panel password or a private key appears in any log or
# console output that the end-to-end suites left in ARTIFACTS (see
# TUNLARK_E2E_ARTIFACTS in tests/e2e/lib.sh): the panel's logs and the other
# files of each lab in labs/, the suites' own console output in console/.
# Secrets come from ARTIFACTS/secrets, one a line; the compiled-in initial
# password counts as well. A finding names the file and line, never the
# secret.
set -uo pipefail
artifacts=${1:?usage: check_secrets.sh ARTIFACTS [INITIAL_PASSWORD]}
initial=${2:-}

list=$(mktemp)
trap 'rm -f "$list"' EXIT
chmod 600 "$list"
# Very short texts would match by chance (a test may set the password "p").
{ cat "$artifacts/secrets" 2>/dev/null; [ -n "$initial" ] && printf '%s\n' "$initial"; } |
  awk 'length($0) >= 5' | sort -u >"$list"

files=$(find "$artifacts/labs" "$artifacts/console" -type f 2>/dev/null | sort)
nfiles=$(grep -c . <<<"$files")
nsecrets=$(grep -c . "$list")
found=0
if [ "$nsecrets" -gt 0 ] && [ -n "$files" ]; then
  while IFS= read -r f; do
    if hits=$(grep -anF -f "$list" "$f" | cut -d: -f1 | head -5 | paste -sd,); [ -n "$hits" ]; then
      echo "FAIL a secret appears in ${f#"$artifacts"/} (lines $hits)"
      found=$((found + 1))
    fi
  done <<<"$files"
fi
if [ "$nfiles" -eq 0 ] || [ "$nsecrets" -eq 0 ]; then
  echo "FAIL nothing to check: $nfiles files, $nsecrets secrets"
  echo "0 passed, 1 failed"
  exit 1
fi
if [ "$found" -eq 0 ]; then
  echo "ok   no password or private key in $nfiles logs and outputs ($nsecrets secrets)"
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
