#!/bin/bash
# Concurrent writers: CONC_CLIENTS (16) API clients (12 changing clients and
# port forwards on two servers, 4 reading lists, statistics and downloads)
# for CONC_SECONDS (60) while the statistics task runs. Every reply must be
# well-formed, and at the end /api/clients, db.json, each wgN.conf, the live
# peers and the DNAT and FORWARD rules agree exactly. Run against a
# ThreadSanitizer build (TUNLARK_BINARY), any report of it fails the suite.
#
#   [ srv: panel, wg0, wg1 ] <-- 16 connections on 127.0.0.1:8080
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
[ "${KEEP_LAB:-}" = 1 ] && echo "lab: $LAB"

# A data race is reported on the panel's standard error, which is its log;
# the panel keeps running so that the whole run is seen.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
srvnet python3 "$(dirname "$0")/faults.py" concurrency --holder "$SRV_HOLDER" \
  --binary "$TUNLARK_BINARY" --log "$PANEL_LOG" --secrets "$LAB/secrets" --workers "${CONC_CLIENTS:-16}" --readers 4 \
  --seconds "${CONC_SECONDS:-60}" >"$LAB/driver.out"
status=$?
grep -v '^[0-9]* passed, [0-9]* failed$' "$LAB/driver.out"
eval "$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/LAB_PASSED=\1 LAB_FAILED=\2/p' "$LAB/driver.out")"
[ "$status" -eq 0 ] || [ "$LAB_FAILED" -gt 0 ] || LAB_FAILED=1
reports=$(grep -c 'WARNING: ThreadSanitizer' "$PANEL_LOG")
if [ "$reports" -eq 0 ]; then
  _pass "no ThreadSanitizer report in the panel's log"
else
  _fail "no ThreadSanitizer report in the panel's log" "$reports reports:" \
    "$(grep -A30 -m3 'WARNING: ThreadSanitizer' "$PANEL_LOG")"
fi
lab_finish
