#!/bin/bash
# scripts/run.sh, the command that README gives for running the panel, on a
# host with systemd as the init system and on one without it.
#
#   [ srv ]  private /opt, /run, /etc/systemd/system and /usr/local/bin;
#            a copy of the repository's scripts with the built binary in
#            build-release/, and a fake cmake (and, for the systemd host, a
#            fake systemctl) first on PATH; without systemd, the real systemctl
#            cannot reach a bus from the private /run
#
# Only srv is used; every request goes to its loopback.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

REPO=$(cd "$(dirname "$0")/../.." && pwd)
TREE="$LAB/tree"
FAKE_BIN="$LAB/fake-bin"
CALLS="$LAB/calls"
mkdir -p "$TREE/scripts" "$TREE/build-release" "$FAKE_BIN"
cp "$REPO/scripts/run.sh" "$TREE/scripts/run.sh"
cp "$(readlink -f "$TUNLARK_BINARY")" "$TREE/build-release/tunlark"
# The build is not what is tested here: the binary is already in place.
for tool in cmake systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$CALLS" >"$FAKE_BIN/$tool"
  chmod +x "$FAKE_BIN/$tool"
done
printf '#!/bin/sh\necho "deps.sh $*" >>"%s"\n' "$CALLS" >"$TREE/scripts/deps.sh"
srv sh -c "mount -t tmpfs tmpfs /etc/systemd/system && mount -t tmpfs tmpfs /usr/local/bin &&
  rmdir /opt/tunlark" || exit 1

answers() { srv curl -s -o /dev/null "http://127.0.0.1:$PANEL_PORT/login"; }
installed() {
  srv test -f /etc/systemd/system/tunlark.service && srv cmp -s "$TREE/build-release/tunlark" /opt/tunlark/tunlark &&
    [ "$(srv readlink /usr/local/bin/tunlark)" = /opt/tunlark/tunlark ]
}
# The installer's password of each installation, for the leak check.
keep_password() { [ -z "${TUNLARK_E2E_ARTIFACTS:-}" ] || panel_password >>"$LAB/secrets"; }
uninstall() { srv rm -rf /etc/systemd/system/tunlark.service /usr/local/bin/tunlark /opt/tunlark; }

echo "# systemd is the init system"
srv mkdir -p /run/systemd/system
: >"$CALLS"
srv env PATH="$FAKE_BIN:$PATH" bash "$TREE/scripts/run.sh" </dev/null >"$LAB/run.out" 2>&1
assert_eq 0 "$?" "run.sh ends with status 0"
out=$(cat "$LAB/run.out")
assert_contains "$out" "✅ Установка завершена!" "the installer completes"
assert_not_contains "$out" "systemd не запущен" "no foreground line"
assert_eq "deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release --target tunlark
systemctl daemon-reload
systemctl enable tunlark
systemctl start tunlark" "$(cat "$CALLS")" "it builds, then installs and starts the service"
assert_true "the service is installed" installed
keep_password
assert_true "nothing serves in the foreground" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- \
  curl -s -o /dev/null http://127.0.0.1:$PANEL_PORT/login"

echo "# no systemd"
srv rm -r /run/systemd
rm "$FAKE_BIN/systemctl"
uninstall
: >"$CALLS"
# A terminal's Ctrl-C reaches the whole foreground process group: the script
# runs as the leader of a group of its own, with SIGINT not ignored.
setsid env --default-signal=INT nsenter --mount --net --target "$SRV_HOLDER" -- \
  env PATH="$FAKE_BIN:$PATH" bash "$TREE/scripts/run.sh" </dev/null >"$LAB/run.out" 2>&1 &
RUN_PID=$!
PANEL_PID=$RUN_PID
assert_true "the panel answers on port 8080" wait_for 60 answers
out=$(cat "$LAB/run.out")
assert_contains "$out" "❌ Ошибка запуска:" "the installer stops at its start step"
assert_contains "$out" $'\n▶️  systemd не запущен: панель работает в этом терминале, остановить — Ctrl-C\n🚀 Запуск TUNLARK...\n⚠️  Служба не найдена, запускаю напрямую...\n' \
  "one line tells that the panel runs in the foreground, then the panel starts"
assert_true "everything else is installed" installed
keep_password
assert_eq "$RUN_PID" "$(srv cat /opt/tunlark/tunlark.pid)" "the script has become the panel"
assert_true "the login page is served" sh -c "nsenter --mount --net --target $SRV_HOLDER -- \
  curl -s http://127.0.0.1:$PANEL_PORT/login | grep -q '<form'"
kill -INT -- "-$RUN_PID"
assert_true "Ctrl-C ends it" wait_for 10 sh -c "! kill -0 $RUN_PID"
wait "$RUN_PID" 2>/dev/null
PANEL_PID= # ended: nothing for the cleanup to kill
assert_true "nothing answers after Ctrl-C" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- \
  curl -s -o /dev/null http://127.0.0.1:$PANEL_PORT/login"

echo "# no systemd, and the installer fails before its start step"
uninstall
# A read-only folder over the lab's own /opt, taken away again afterwards.
if srv mount -t tmpfs -o ro tmpfs /opt; then
  srv env PATH="$FAKE_BIN:$PATH" bash "$TREE/scripts/run.sh" </dev/null >"$LAB/run.out" 2>&1
  assert_eq 1 "$?" "run.sh ends with status 1"
  out=$(cat "$LAB/run.out")
  assert_contains "$out" "❌ Ошибка записи:" "the copy cannot be written"
  assert_not_contains "$out" "systemd не запущен" "nothing is started"
  srv umount /opt
else
  _fail "a read-only /opt is mounted in the lab"
fi

lab_finish
