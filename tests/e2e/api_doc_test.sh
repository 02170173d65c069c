#!/bin/bash
# The curl examples of docs/api.md, run in order against the real panel in
# the lab's srv namespace (where they see the panel's config.json as they
# would on a VPN host), each compared with the reply the document shows; and
# every route of the router has its example.
source "$(dirname "$0")/lib.sh"
REPO=$(cd "$(dirname "$0")/../.." && pwd)
lab_up || exit 1
panel_start || exit 1

mkdir -p "$LAB/work"
srv env PANEL="http://127.0.0.1:$PANEL_PORT" PASSWORD="$(panel_password)" \
  python3 "$REPO/tests/e2e/api_doc.py" "$REPO/docs/api.md" "$REPO/src/server/routes.cpp" "$LAB/work"
