#!/bin/bash
# Crash safety: workers create, toggle, update and delete clients and port
# forwards over the API while the panel is killed with SIGKILL at random
# moments, at least CRASH_KILLS (100) times in about CRASH_SECONDS (150).
# After each kill db.json parses, holds every change answered 200 and no
# record that was never asked for; after each restart it still does, and the
# interface files, the live peers and the forward rules match it.
#
#   [ srv: panel (killed and restarted), wg0, wg1 ] <-- workers on 127.0.0.1:8080
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
[ "${KEEP_LAB:-}" = 1 ] && echo "lab: $LAB"

srvnet python3 "$(dirname "$0")/faults.py" crash --holder "$SRV_HOLDER" \
  --binary "$TUNLARK_BINARY" --log "$PANEL_LOG" --secrets "$LAB/secrets" --workers "${CRASH_WORKERS:-6}" \
  --seconds "${CRASH_SECONDS:-150}" --kills "${CRASH_KILLS:-100}"
