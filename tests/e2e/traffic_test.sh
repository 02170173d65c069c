#!/bin/bash
# Lifetime traffic from a real tunnel: the totals and the history keep
# growing across a restart of the panel (which restarts the interface and so
# its counters; traffic while the panel is down counts) and a toggle of the
# server; /metrics passes promtool; a
# deleted client leaves nothing in tunlark.db.
#
#   [ srv: panel, wg0 (Office) ] -- [ ext ] -- [ cli: tlc0 -> wg0 ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

json() { jq -r "$1" <<<"$BODY"; }

# Pings through the tunnel with large packets: about 24 KB each way.
traffic() { cli ping -q -c 20 -i 0.05 -s 1200 -W 1 10.66.0.1 >/dev/null; }

total_rx() {
  api GET /api/traffic/totals
  json '.[0].total_rx'
}
total_tx() {
  api GET /api/traffic/totals
  json '.[0].total_tx'
}

# Waits until the client's received total exceeds $1 and sets TOTAL to it.
grows_beyond() {
  TOTAL=$(total_rx)
  [ "$TOTAL" -gt "$1" ]
}

# The 24-hour history adds up to the totals: everything happened today.
check_history() {
  local when=$1
  api GET "/api/client/traffic?id=$phone&range=24h"
  assert_eq 200 "$STATUS" "$when: the 24-hour history answers"
  assert_eq 288 "$(json '.points | length')" "$when: 288 five-minute buckets"
  assert_eq "$(json .total_rx) $(json .total_tx)" \
    "$(json '[.points[][1]] | add') $(json '[.points[][2]] | add')" \
    "$when: the buckets add up to the totals"
  for range in 30d 1y; do
    api GET "/api/client/traffic?id=$phone&range=$range"
    assert_eq "$(json .total_rx)" "$(json '[.points[][1]] | add')" \
      "$when: the $range buckets add up to the received total"
  done
}

panel_session || exit 1
assert_true "tunlark.db is private" test "$(srv stat -c %a /opt/tunlark/tunlark.db)" = 600

api POST /api/server/create -d name=Office -d address=10.66.0.1/24 -d port=51820 -d dns=
assert_eq 200 "$STATUS" "server Office created"
office=$(json .id)
api POST /api/client/create -d "server_id=$office" -d 'name=phone "A"' -d comment=
assert_eq 200 "$STATUS" "client created"
phone=$(json .id)

api GET /api/traffic/totals
assert_eq "[{\"client_id\":\"$phone\",\"total_rx\":0,\"total_tx\":0,\"last_24h_rx\":0,\"last_24h_tx\":0}]" \
  "$BODY" "a new client has zero totals"

api GET "/api/client/download?id=$phone"
sed '/^DNS/d' "$BODY_FILE" | cli sh -c 'umask 077; cat >/etc/wireguard/tlc0.conf'
cli wg-quick up tlc0 >"$LAB/cli-up.log" 2>&1 || { cat "$LAB/cli-up.log"; exit 1; }
assert_true "the tunnel carries a ping" wait_for 15 cli ping -c1 -W1 10.66.0.1
traffic

assert_true "the totals count the tunnel's traffic" wait_for 15 grows_beyond 20000
first=$TOTAL
assert_true "sent bytes are counted too" test "$(total_tx)" -gt 20000
check_history "first traffic"

# Prometheus text: well-formed, guarded, and counting what the totals say.
api GET /metrics
assert_eq 200 "$STATUS" "/metrics answers"
assert_eq "text/plain; version=0.0.4; charset=utf-8" "$(header Content-Type)" "/metrics content type"
promtool_out=$(promtool check metrics <"$BODY_FILE" 2>&1)
assert_eq 0 $? "promtool check metrics accepts the text${promtool_out:+: $promtool_out}"
received=$(grep '^tunlark_client_received_bytes_total{' <<<"$BODY")
assert_contains "$received" "{server=\"Office\",interface=\"wg0\",client=\"phone \\\"A\\\"\",client_id=\"$phone\"}" \
  "client labels, quotes escaped"
metric_rx=${received##* }
api GET /api/traffic/totals
assert_true "the metric is the lifetime total ($metric_rx)" test "$metric_rx" -le "$(json '.[0].total_rx')"
api GET /metrics
assert_contains "$BODY" 'tunlark_server_peers{server="Office",interface="wg0"} 1' "peer count"
assert_contains "$BODY" 'tunlark_http_requests_total{class="2xx"}' "request counts by class"
assert_eq 401 "$(srv curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PANEL_PORT/metrics")" \
  "/metrics without a session is refused"

api GET /assets/chart.min.js
assert_eq 200 "$STATUS" "Chart.js is served"
assert_true "Chart.js is Debian's file byte for byte" cmp -s "$BODY_FILE" /usr/share/javascript/chart.js/chart.min.js

# A restart of the panel restarts the interface: wg counts from zero again.
# Until then the interface runs on without the panel, and what it carries
# meanwhile counts too.
panel_stop
traffic
panel_session || exit 1
assert_true "the total survives the restart with the traffic of the downtime" \
  test "$(total_rx)" -gt "$((first + 20000))"
first=$(total_rx)
assert_true "the tunnel works after the restart" wait_for 30 cli ping -c1 -W1 10.66.0.1
traffic
assert_true "the total keeps growing after the restart" wait_for 15 grows_beyond "$((first + 20000))"
after_restart=$TOTAL
api GET /api/clients
now_rx=$(json '.[0].rx_bytes')
assert_true "wg's own counter started again below the total ($now_rx < $after_restart)" \
  test "$now_rx" -lt "$after_restart"
check_history "after the restart"

# A toggle of the server takes the interface down and up again.
api POST /api/server/toggle -d "id=$office"
assert_eq false "$(json .enabled)" "Office switched off"
api POST /api/server/toggle -d "id=$office"
assert_eq true "$(json .enabled)" "Office switched on"
assert_true "the tunnel works after the toggle" wait_for 30 cli ping -c1 -W1 10.66.0.1
traffic
assert_true "the total keeps growing after the toggle" wait_for 15 grows_beyond "$((after_restart + 20000))"
check_history "after the toggle"

api GET "/api/client/traffic?id=$phone&range=7d"
assert_eq "400 Invalid range: use 24h, 30d or 1y" "$STATUS $BODY" "an unknown range is refused"
api GET "/api/client/traffic?id=999&range=24h"
assert_eq "404 Client not found" "$STATUS $BODY" "an unknown client is refused"

rows() { srv sqlite3 /opt/tunlark/tunlark.db "SELECT (SELECT count(*) FROM traffic_totals) + (SELECT count(*) FROM traffic_5m) + (SELECT count(*) FROM traffic_1h) + (SELECT count(*) FROM traffic_1d)"; }
assert_true "tunlark.db holds the client's rows" test "$(rows)" -ge 1
api POST /api/client/delete -d "id=$phone"
assert_eq 200 "$STATUS" "client deleted"
assert_eq 0 "$(rows)" "the deleted client leaves no rows"
sleep 6  # a pass after the deletion adds nothing back
assert_eq 0 "$(rows)" "no rows come back with the next pass"
api GET /api/traffic/totals
assert_eq "[]" "$BODY" "no totals left"
assert_eq "" "$(grep -F 'tunlark.db' "$PANEL_LOG")" "the log has no trouble with tunlark.db"

cli wg-quick down tlc0 >/dev/null 2>&1
lab_finish
