#!/bin/bash
# Brings up the end-to-end lab with a running panel for the browser tests.
# Prints one line "LAB {json}" with the panel's address, its password and a
# Chromium launcher that runs the browser inside the panel's network
# namespace, then waits until standard input closes and tears it all down.
source "$(dirname "$0")/../e2e/lib.sh"

lab_up || exit 1
panel_start || exit 1

browser=$(command -v chromium) || {
  echo "lab.sh: chromium is not on PATH" >&2
  exit 1
}
# The browser shares srv's network only, so 127.0.0.1 is the panel while
# files, fonts and the profile folder stay the host's.
launcher="$LAB/chromium"
printf '#!/bin/sh\nexec nsenter --net=/run/netns/%s -- %s "$@"\n' "$NS_SRV" "$browser" >"$launcher"
chmod 755 "$launcher"

printf 'LAB {"url":"http://127.0.0.1:%s","user":"admin","password":"%s","chromium":"%s","log":"%s"}\n' \
  "$PANEL_PORT" "$(panel_password)" "$launcher" "$PANEL_LOG"

cat >/dev/null
