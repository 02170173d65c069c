#!/bin/bash
# The curl examples of docs/api.md, run in order in one shell against the
# real panel in the lab's srv namespace (on its port 8080, as on a VPN host),
# with the password typed at the document's prompt; each compared with the
# reply the document shows; and every route of the router has its example.
source "$(dirname "$0")/lib.sh"
REPO=$(cd "$(dirname "$0")/../.." && pwd)
lab_up || exit 1
panel_start || exit 1

mkdir -p "$LAB/work"
srv env API_DOC_PASSWORD="$(panel_password)" \
  python3 "$REPO/tests/e2e/api_doc.py" "$REPO/docs/api.md" "$REPO/src/server/routes.cpp" "$LAB/work"
