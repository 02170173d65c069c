#!/bin/bash
# Restores that cannot half happen: a panel killed in the middle of the
# switch is finished at the next start (one log line), a disk that fills
# while the restore is staged leaves files, login and servers as they were,
# a store far larger than the general body cap comes back, and at start a
# damaged write-ahead log is set aside and scratch files of killed restores
# and backups are swept.
#
#   [ srv: panel, wg0 ] <-- curl on 127.0.0.1:8080
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
[ "${KEEP_LAB:-}" = 1 ] && echo "lab: $LAB"

log_count() { grep -c -- "$1" "$PANEL_LOG"; }
bearer() { srv curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" "http://127.0.0.1:$PANEL_PORT/api/clients"; }
new_token() {
  api POST /api/tokens/create -F "name=$1"
  jq -r .token <<<"$BODY"
}
change_password() {
  api POST /api/password/change -F "current_password=$(panel_password)" -F "new_password=$1" \
    -F "new_password_confirm=$1"
}

# A disk of its own, so that filling it touches nothing else.
srv mount -t tmpfs -o size=400m,mode=0755 tmpfs /opt/tunlark || exit 1
panel_session || exit 1
api POST /api/server/create -F name=office -F address=10.68.0.1 -F port=51820 -F dns=
api POST /api/client/create -F server_id="$(jq -r .id <<<"$BODY")" -F name=phone
OLD_TOKEN=$(new_token before)
api GET /api/backup
cp "$BODY_FILE" "$LAB/backup.json"
BACKUP_HASH=$(jq -r '.files["config.json"]' "$LAB/backup.json" | base64 -d | jq -r .password)

# --- crafted backups through the route ---
craft_db() { # JQ_FILTER OUT: the backup with its db.json changed
  local db
  db=$(jq -r '.files["db.json"]' "$LAB/backup.json" | base64 -d | jq -c "$1" | base64 -w0)
  jq --arg db "$db" '.files["db.json"] = $db' "$LAB/backup.json" >"$2"
}
craft_store() { # SQL OUT: the backup with SQL run on its tunlark.db
  jq -r '.files["tunlark.db"]' "$LAB/backup.json" | base64 -d >"$LAB/crafted.db"
  sqlite3 "$LAB/crafted.db" "$1; PRAGMA journal_mode = DELETE;" >/dev/null
  base64 -w0 "$LAB/crafted.db" >"$LAB/crafted.b64"
  jq --rawfile s "$LAB/crafted.b64" '.files["tunlark.db"] = $s' "$LAB/backup.json" >"$2"
}
craft_db '.clients[0].public_key += "\n[Interface]\nPostUp = touch /tmp/owned"' "$LAB/key.json"
craft_db '.servers[0].interface = "../../x"' "$LAB/iface.json"
craft_store "CREATE TRIGGER keep AFTER DELETE ON api_tokens BEGIN INSERT INTO api_tokens
  SELECT old.id, old.name, old.hash, old.created_at, NULL, NULL; END" "$LAB/trigger.json"
db_before=$(srv cat /opt/tunlark/db.json)
for f in key:"db.json: clients[0]: public_key: must be base64 of 32 bytes" \
  iface:"db.json: servers[0]: interface: must be wg and a number" \
  trigger:"tunlark.db: trigger keep is not part of the panel's schema"; do
  api POST /api/restore -F "backup=@$LAB/${f%%:*}.json"
  assert_eq "400 Invalid backup: ${f#*:}" "$STATUS $BODY" "the ${f%%:*} backup is refused, naming record and field"
done
assert_eq "$db_before" "$(srv cat /opt/tunlark/db.json)" "db.json is untouched"
craft_db '.servers[0].post_up = "touch /tmp/owned"' "$LAB/postup.json"
api POST /api/restore -F "backup=@$LAB/postup.json"
assert_eq 200 "$STATUS" "a backup with its own post_up restores"
assert_true "its command never ran" srv test ! -e /tmp/owned
assert_not_contains "$(srv cat /etc/wireguard/wg0.conf)" "owned" "the interface file has the panel's rules"
api_login || echo "login after the restore failed"

# What changes after the backup: a token revoked, another made, the password.
api POST /api/tokens/revoke -F id=1
NEW_TOKEN=$(new_token after)
change_password "a long second password"
api_login admin "a long second password" || echo "login with the changed password failed"

# --- killed at the switch of db.json, after config.json was put in place ---
srv test -e /opt/tunlark/db.json.restore-new && echo "unexpected staged file"
# The restore's renames, in order: config.json and db.json staged (1, 2),
# the journal (3), then for each file the old one kept and the new one put
# in place (4, 5 for config.json). The sixth is killed: config.json is the
# backup's, db.json and tunlark.db are not yet.
strace -q -f -p "$PANEL_PID" -e trace=rename -e inject=rename:signal=KILL:when=6 -o /dev/null &
STRACE=$!
sleep 1
api POST /api/restore -F "backup=@$LAB/backup.json"
assert_eq 000 "$STATUS" "the panel dies in the middle of the switch"
# strace follows the panel's children too (wireguard-go stays): end it.
kill "$STRACE" 2>/dev/null
wait "$STRACE" 2>/dev/null
[ "$STATUS" = 000 ] || panel_stop
wait "$PANEL_PID" 2>/dev/null
PANEL_PID=
assert_true "config.json is already the backup's" sh -c \
  "[ \"\$(nsenter --mount --net --target $SRV_HOLDER -- jq -r .password /opt/tunlark/config.json)\" = '$BACKUP_HASH' ]"
assert_true "db.json is not yet" srv test -e /opt/tunlark/db.json.restore-new
assert_true "the journal waits for the next start" srv test -e /opt/tunlark/restore.journal
panel_start || exit 1
assert_eq 1 "$(log_count '♻️  Прерванное восстановление из резервной копии завершено при запуске')" \
  "the start finishes the restore and says so once"
assert_true "the journal is gone" srv test ! -e /opt/tunlark/restore.journal
assert_true "no staged file is left" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- ls /opt/tunlark | grep -q restore-new"
api_login admin "a long second password" && echo "FAIL the changed password still works" || true
api_login || echo "login with the backup's password failed"
assert_eq 200 "$(bearer "$OLD_TOKEN")" "the backup's token works again"
assert_eq 401 "$(bearer "$NEW_TOKEN")" "the token made after the backup is gone with its store"

# --- the disk fills while the restore is staged ---
change_password "a long third password"
panel_login admin "a long third password"
db_before=$(srv cat /opt/tunlark/db.json)
config_before=$(srv cat /opt/tunlark/config.json)
avail=$(srv df --output=avail -B1 /opt/tunlark | tail -1)
# A filler leaves room for the staged config.json and db.json, not for the store.
srv sh -c "head -c $((avail - 40 * 1024)) /dev/zero >/opt/tunlark/filler" 2>/dev/null
api POST /api/restore -F "backup=@$LAB/backup.json"
assert_eq 500 "$STATUS" "a restore on a full disk answers 500"
assert_contains "$BODY" "Failed to restore: " "and says why"
srv rm -f /opt/tunlark/filler
assert_eq "$db_before" "$(srv cat /opt/tunlark/db.json)" "db.json is as before"
assert_eq "$config_before" "$(srv cat /opt/tunlark/config.json)" "config.json is as before"
api GET /api/servers
assert_eq 200 "$STATUS" "the session still holds"
api_login admin "a long third password" || echo "FAIL the login changed with a failed restore"
assert_true "nothing staged is left" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- ls /opt/tunlark | grep -qE 'restore-(new|tmp)'"

# --- a store far larger than the general body cap ---
# 420 clients, each with the full history the panel keeps: 48 hours of
# 5-minute buckets, 60 days of hours, 3 years of days.
SID=$(jq -r .id <<<"$(srv cat /opt/tunlark/db.json | jq '.servers[0]')")
api POST /api/server/create -F name=branch -F address=10.69.0.1 -F port=51821 -F dns=
SID2=$(jq -r .id <<<"$BODY")
for i in $(seq 1 419); do
  server=$SID
  [ "$i" -gt 200 ] && server=$SID2
  api POST /api/client/create -F server_id="$server" -F "name=device$i"
done
panel_stop
srv cat /opt/tunlark/db.json | jq -r '.clients[] | "INSERT OR IGNORE INTO traffic_totals (client_id) VALUES (\u0027\(.id)\u0027);"' |
  srv sqlite3 /opt/tunlark/tunlark.db
srv sqlite3 /opt/tunlark/tunlark.db "
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 1439)
  INSERT INTO traffic_1h SELECT (unixepoch() / 3600 - i) * 3600, client, 123456789012 + i, 98765432109 + i
    FROM k, traffic_totals;
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 575)
  INSERT INTO traffic_5m SELECT (unixepoch() / 300 - i) * 300, client, 123456789 + i, 98765432 + i
    FROM k, traffic_totals;
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 1094)
  INSERT INTO traffic_1d SELECT (unixepoch() / 86400 - i) * 86400, client, 1234567890123 + i,
    987654321098 + i FROM k, traffic_totals;"
rows=$(srv sqlite3 /opt/tunlark/tunlark.db 'SELECT (SELECT count(*) FROM traffic_5m) +
  (SELECT count(*) FROM traffic_1h) + (SELECT count(*) FROM traffic_1d)')
panel_session admin "a long third password" || exit 1
api GET /api/backup
cp "$BODY_FILE" "$LAB/large.json"
size=$(stat -c %s "$LAB/large.json")
assert_true "the backup is larger than 64 MiB ($size bytes)" test "$size" -gt $((64 << 20))
api POST /api/restore -F "backup=@$LAB/large.json"
assert_eq "200 ok" "$STATUS $(jq -r .status <<<"$BODY")" "the large backup restores"
assert_eq "$rows" "$(srv sqlite3 /opt/tunlark/tunlark.db 'SELECT (SELECT count(*) FROM traffic_5m) +
  (SELECT count(*) FROM traffic_1h) + (SELECT count(*) FROM traffic_1d)')" "with all of its history"
panel_login admin "a long third password"
api GET /api/backup?history=0
assert_true "without history the backup is small" test "$(stat -c %s "$BODY_FILE")" -lt $((1 << 20))

# --- a start finds a damaged log and scratch files of killed restores ---
panel_stop
srv sh -c 'head -c 8192 /dev/urandom >/opt/tunlark/tunlark.db-wal'
for f in tunlark.db.restore-tmp tunlark.db.restore-tmp-wal tunlark.db.backup-tmp; do
  srv sh -c "echo copy >/opt/tunlark/$f"
done
panel_start || exit 1
assert_eq 1 "$(log_count 'tunlark.db повреждён (журнал WAL повреждён), сохранён как')" \
  "the damaged log is set aside with the store, with one line"
assert_true "both are kept" sh -c "nsenter --mount --net --target $SRV_HOLDER -- ls /opt/tunlark | grep -q 'damaged-.*-wal'"
assert_true "the scratch files are gone" srv sh -c \
  '! ls /opt/tunlark | grep -qE "restore-tmp|backup-tmp"'

lab_finish
