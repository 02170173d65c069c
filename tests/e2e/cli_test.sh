#!/bin/bash
# The administration commands of the real binary: dispatch, install, delete,
# start/stop/restart/status and the dashboard.
#
#   [ srv ]  private /opt, /etc/systemd/system, /usr/local/bin, /root and
#            /etc/os-release; $LAB/fake-bin first on PATH with fake
#            systemctl, apt, yum, dnf, pacman and which, each recording its
#            command line in $LAB/calls and answering from $LAB/fake/.
#
# Every command runs in the lab's srv namespaces: a start that falls back
# to serving runs the real panel, which resets the packet filter.
source "$(dirname "$0")/lib.sh"
INSTALL_SCRIPT_URL=${TUNLARK_INSTALL_SCRIPT_URL:-https://raw.githubusercontent.com/tunlark/tunlark/main/install.sh}
lab_up || exit 1

BINARY=$(readlink -f "$TUNLARK_BINARY")
FAKE_BIN="$LAB/fake-bin"
FAKE_DIR="$LAB/fake"
CALLS="$LAB/calls"
mkdir -p "$FAKE_BIN" "$FAKE_DIR"
cat >"$LAB/fake.sh" <<'EOF'
#!/bin/sh
# Records its command line; answers from $FAKE_DIR/NAME.FIRSTWORD or
# $FAKE_DIR/NAME: the first line is the exit status, the rest the output.
# A file beside the answer with ".then" appended runs first.
name=${0##*/}
printf '%s\n' "$name $*" >>"$CALLS"
for answer in "$FAKE_DIR/$name.$1" "$FAKE_DIR/$name"; do
  if [ -f "$answer" ]; then
    [ -f "$answer.then" ] && sh "$answer.then"
    tail -n +2 "$answer"
    exit "$(head -n 1 "$answer")"
  fi
done
exit 0
EOF
chmod +x "$LAB/fake.sh"
for tool in systemctl apt yum dnf pacman which; do ln -s "$LAB/fake.sh" "$FAKE_BIN/$tool"; done
: >"$LAB/os-release"
srv sh -c "mount -t tmpfs tmpfs /etc/systemd/system && mount -t tmpfs tmpfs /usr/local/bin &&
  mount -t tmpfs tmpfs /root && mount --bind '$LAB/os-release' /etc/os-release &&
  rmdir /opt/tunlark" || exit 1

# fake KEY STATUS [LINE...]: the answer of a fake tool; KEY is NAME or NAME.WORD.
fake() {
  local key=$1 status=$2
  shift 2
  { echo "$status"; [ $# -gt 0 ] && printf '%s\n' "$@"; } >"$FAKE_DIR/$key"
}
reset_fakes() { rm -f "$FAKE_DIR"/*; }
real_systemctl() { rm -f "$FAKE_BIN/systemctl"; }
fake_systemctl() { ln -sf "$LAB/fake.sh" "$FAKE_BIN/systemctl"; }

tl() { srv env PATH="$FAKE_BIN:$PATH" FAKE_DIR="$FAKE_DIR" CALLS="$CALLS" "$@"; }
# The same, replacing the calling (sub)shell: $! of "(tl_exec ...) &" is the
# command's own PID.
tl_exec() {
  exec nsenter --mount --net --target "$SRV_HOLDER" -- \
    env PATH="$FAKE_BIN:$PATH" FAKE_DIR="$FAKE_DIR" CALLS="$CALLS" "$@"
}
# run CMD... / answer INPUT CMD...: sets RC, OUT (exact bytes and a final
# ".", so that line feeds at the end count) and CALLED (the fakes' lines).
run() { _run /dev/null "$@"; }
answer() {
  printf '%s\n' "$1" >"$LAB/in"
  shift
  _run "$LAB/in" "$@"
}
_run() {
  local input=$1
  shift
  : >"$CALLS"
  tl "$@" <"$input" >"$LAB/out" 2>"$LAB/err"
  RC=$?
  OUT=$(cat "$LAB/out" && printf .)
  CALLED=$(cat "$CALLS")
}
# check NAME STATUS OUTPUT [CALLS]
check() {
  assert_eq "$2" "$RC" "$1: exit status"
  assert_eq "$3." "$OUT" "$1: output"
  [ $# -lt 4 ] || assert_eq "$4" "$CALLED" "$1: commands"
}

# A process of our own in srv, whose PID stands for a live panel.
live_pid() {
  (tl_exec sleep 600 </dev/null >/dev/null 2>&1) &
  LIVE=$!
}
write_pid() { srv sh -c "printf '%s' '$1' >/opt/tunlark/tunlark.pid"; }
gone() { [ ! -e "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status"; }
answers() { srv curl -s -o /dev/null "http://127.0.0.1:$PANEL_PORT/login"; }

# Runs CMD... in the background as the panel; waits until it answers.
serve_bg() {
  : >"$CALLS"
  (tl_exec "$@" </dev/null >"$LAB/panel.out" 2>"$LAB/panel.err") &
  PANEL_PID=$!
  if ! wait_for 30 answers; then
    echo "the panel did not answer: $(cat "$LAB/panel.out" "$LAB/panel.err")"
    return 1
  fi
}
# Waits for the background panel to end; sets PANEL_RC.
panel_ended() {
  wait_for 10 gone "$PANEL_PID" || return 1
  wait "$PANEL_PID"
  PANEL_RC=$?
  PANEL_PID=
}

TOP="╔$(printf '═%.0s' {1..62})╗"
BOTTOM="╚$(printf '═%.0s' {1..62})╝"
TITLE="║              TUNLARK - WireGuard Server Panel                ║"
VERSION_BOX="║                      Version 1.0.0                           ║"
DASH_HEAD=$'\n'"$TOP"$'\n'"$TITLE"
box() { printf '\n%s\n%s\n%s\n\n' "$TOP" "$1" "$BOTTOM"; }
centred() {
  local text=$1 left right
  left=$(((62 - ${#text}) / 2))
  right=$((62 - ${#text} - left))
  printf '║%*s%s%*s║' "$left" '' "$text" "$right" ''
}

HELP=$(<"$(dirname "$0")/data/help.txt")
HELP+=$'\n'

NOT_INSTALLED=$'\n❌ TUNLARK не установлен!\n\nСначала установите:\n   sudo tunlark install\n\nИли используйте install.sh:\n'
NOT_INSTALLED+="   curl -fsSL $INSTALL_SCRIPT_URL | sudo bash"$'\n\n'

UNIT_FILE='[Unit]
Description=TUNLARK - WireGuard Server Panel
After=network.target
Wants=network-online.target

[Service]
Type=simple
User=root
WorkingDirectory=/opt/tunlark
ExecStart=/opt/tunlark/tunlark serve
Restart=on-failure
RestartSec=5s
KillMode=mixed
KillSignal=SIGTERM
TimeoutStopSec=5s

# Security
NoNewPrivileges=false
PrivateTmp=false

[Install]
WantedBy=multi-user.target
'

INSTALLER_BOX=$(box "║              TUNLARK Installer                               ║")$'\n\n'
WG_MISSING=$'🔍 Проверка WireGuard...\n⚠️  WireGuard не установлен. Устанавливаю...\n'
MANUAL=$'\nУстановите WireGuard вручную:\n  apt install wireguard  # Debian/Ubuntu\n  dnf install wireguard-tools  # Fedora\n  yum install wireguard-tools  # CentOS\n'
COPY_STEPS=$'📁 Создание /opt/tunlark/...\n📦 Копирование бинарника...\n🔗 Создание symlink...\n'
UNIT_STEPS=$'⚙️  Создание systemd service...\n🔄 Перезагрузка systemd...\n✅ Включение автозапуска...\n🚀 Запуск tunlark...\n'
banner() {
  printf '\n%s\n%s\n%s\n\n' "$TOP" "║                 ✅ Установка завершена!                      ║" "$BOTTOM"
  printf '🌐 Откройте в браузере: http://%s:%s\n👤 Логин: %s\n\n' "$1" "$2" "$3"
  printf '📋 Команды:\n   tunlark status    # Проверить статус\n   tunlark restart   # Перезапустить\n\n'
}
INSTALL_CALLS=$'which wg\nsystemctl daemon-reload\nsystemctl enable tunlark\nsystemctl start tunlark'
DASH_COMMANDS=$'\n📋 Доступные команды:\n   tunlark status    # Статус\n   tunlark restart   # Перезапустить\n   tunlark stop      # Остановить\n   tunlark delete    # Удалить\n\n📚 Справка: tunlark help\n\n'
BUS_DOWN=("System has not been booted with systemd as init system (PID 1). Can't operate."
  "Failed to connect to bus: Host is down")

echo "# not installed"
for word in -h help --help; do
  run "$BINARY" "$word" extra
  check "$word" 0 "$HELP"
done
for word in -v version --version; do
  run "$BINARY" "$word" extra
  check "$word" 0 $'tunlark version 1.0.0\n'
done
for word in HELP start stop restart status delete uninstall bogus; do
  run "$BINARY" "$word"
  check "$word without the unit file" 1 "$NOT_INSTALLED" ""
done

answer no "$BINARY"
check "dashboard, not installed, answered no" 0 "$DASH_HEAD
$VERSION_BOX
$BOTTOM

❌ TUNLARK не установлен

📥 Установить в систему? (yes/no): 
Установка отменена. Установить позже:
   sudo $BINARY install

" ""
assert_true "declining creates nothing" srv test ! -e /opt/tunlark

echo "# WireGuard package installation"
fake which.wg 1
wg_case() { # NAME OS-RELEASE ERROR-LINE PRINTED CALLS
  printf '%s' "$2" >"$LAB/os-release"
  run "$BINARY" install
  check "$1" 1 "$INSTALLER_BOX$WG_MISSING$4❌ Не удалось установить WireGuard: $3
$MANUAL" "$5"
}
wg_case "quoted ID" $'NAME="Ubuntu"\nVERSION_ID="22.04"\nID="ubuntu"\nID_LIKE=debian\n' \
  "WireGuard не найден после установки" $'📦 Установка для Debian/Ubuntu...\n' \
  $'which wg\napt update -qq\napt install -y wireguard wireguard-tools\nwhich wg'
fake yum.install 1 "Error: Unable to find a match: wireguard-tools"
wg_case "failing package command" $'ID="centos"\n' \
  $'ошибка установки: exit status 1, output: Error: Unable to find a match: wireguard-tools\n' \
  $'📦 Установка для RHEL/CentOS...\n' \
  $'which wg\nyum install -y epel-release\nyum install -y wireguard-tools'
wg_case "fedora" $'ID=fedora\n' "WireGuard не найден после установки" $'📦 Установка для Fedora...\n' \
  $'which wg\ndnf install -y wireguard-tools\nwhich wg'
wg_case "manjaro" $'ID=manjaro\n' "WireGuard не найден после установки" $'📦 Установка для Arch Linux...\n' \
  $'which wg\npacman -Sy --noconfirm wireguard-tools\nwhich wg'
wg_case "carriage return" $'NAME=Debian\r\nID=debian\r\n' $'дистрибутив debian\r не поддерживается' "" "which wg"
wg_case "no ID line" $'NAME=Debian\nVERSION_ID="12"\n' "дистрибутив  не поддерживается" "" "which wg"
wg_case "unsupported ID" $'ID=linuxmint\nID_LIKE="ubuntu debian"\n' "дистрибутив linuxmint не поддерживается" "" "which wg"
assert_true "a failed WireGuard installation installs nothing" srv test ! -e /etc/systemd/system/tunlark.service
reset_fakes

echo "# install"
answer " Yes " "$BINARY"
check "dashboard, not installed, answered yes: a fresh install" 0 "$DASH_HEAD
$VERSION_BOX
$BOTTOM

❌ TUNLARK не установлен

📥 Установить в систему? (yes/no): $INSTALLER_BOX🔍 Проверка WireGuard...
✅ WireGuard уже установлен
$COPY_STEPS$UNIT_STEPS$(banner 192.0.2.1 8080 admin)

" "$INSTALL_CALLS"
assert_true "the copy is the binary" srv cmp "$BINARY" /opt/tunlark/tunlark
assert_eq "755 755" "$(srv stat -c %a /opt/tunlark /opt/tunlark/tunlark | tr '\n' ' ' | sed 's/ $//')" "modes of the folder and the copy"
assert_eq "/opt/tunlark/tunlark" "$(srv readlink /usr/local/bin/tunlark)" "the link"
assert_eq "$UNIT_FILE." "$(srv cat /etc/systemd/system/tunlark.service && printf .)" "the unit file, byte for byte"
assert_eq "375 644" "$(srv stat -c '%s %a' /etc/systemd/system/tunlark.service)" "the unit file's size and mode"
CONFIG=$(srv cat /opt/tunlark/config.json)
PASSWORD=$(panel_password)
[ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && printf '%s\n' "$PASSWORD" >>"$LAB/secrets"
assert_eq ok "$([[ $PASSWORD =~ ^[A-Za-z0-9]{20}$ ]] && echo ok)" "the new config.json holds a password of 20 letters and digits"
assert_eq $'{\n  "port": "8080",\n  "address": "0.0.0.0",\n  "username": "admin",\n  "password": "'"$PASSWORD"$'"\n}' \
  "$CONFIG" "the new config.json is the six-line default with the port and login shown"
assert_eq 600 "$(srv stat -c %a /opt/tunlark/config.json)" "the new config.json is for root only"

run "$BINARY" install
check "install when installed" 0 "$INSTALLER_BOX✅ TUNLARK уже установлен как служба!

📋 Доступные команды:
   tunlark status    # Проверить статус
   tunlark restart   # Перезапустить
   tunlark stop      # Остановить
   tunlark delete    # Удалить

" ""
assert_eq "$UNIT_FILE." "$(srv cat /etc/systemd/system/tunlark.service && printf .)" "install when installed leaves the unit file"

srv rm /etc/systemd/system/tunlark.service /usr/local/bin/tunlark
srv sh -c "sed -i 's/\"8080\"/\"9443\"/; s/\"admin\"/\"ops\"/' /opt/tunlark/config.json"
run /opt/tunlark/tunlark install
check "install from the installed path" 0 "$INSTALLER_BOX🔍 Проверка WireGuard...
✅ WireGuard уже установлен
$UNIT_STEPS$(banner 192.0.2.1 9443 ops)

" "$INSTALL_CALLS"
assert_true "install from the installed path makes no link" srv test ! -e /usr/local/bin/tunlark
assert_eq "$UNIT_FILE." "$(srv cat /etc/systemd/system/tunlark.service && printf .)" "install from the installed path writes the unit file"
srv sh -c "sed -i 's/\"9443\"/\"8080\"/; s/\"ops\"/\"admin\"/' /opt/tunlark/config.json"

srv rm /etc/systemd/system/tunlark.service
fake systemctl.start 1 "${BUS_DOWN[@]}"
run "$BINARY" install
check "install with a failing start" 1 "$INSTALLER_BOX🔍 Проверка WireGuard...
✅ WireGuard уже установлен
$COPY_STEPS$UNIT_STEPS❌ Ошибка запуска: exit status 1
" "$INSTALL_CALLS"
assert_true "a failed start keeps the unit file" srv test -f /etc/systemd/system/tunlark.service
assert_true "a failed start keeps the copy" srv cmp "$BINARY" /opt/tunlark/tunlark
assert_eq "/opt/tunlark/tunlark" "$(srv readlink /usr/local/bin/tunlark)" "a failed start keeps the link"
reset_fakes

echo "# dispatch once installed"
run "$BINARY" HELP
check "HELP" 1 "Неизвестная команда: HELP

$HELP" ""
srv cp "$BINARY" /root/tunlark
run /root/tunlark status extra
check "the path rule" 1 "
⚠️  Команды управления работают только через PATH

Используйте:
   tunlark status

А не:
   /root/tunlark status

" ""
run /usr/local/bin/tunlark status
check "status through the link runs" 1 $'❌ Сервер не запущен\n' ""

echo "# status"
live_pid
write_pid "$LIVE"
run /usr/local/bin/tunlark status
check "status with a live PID" 0 "✅ Сервер работает (PID: $LIVE)
🌐 Веб-интерфейс: http://0.0.0.0:8080
👤 Логин: admin
" ""
write_pid " $LIVE"$'\n'
run tunlark status
check "status with blanks around the PID" 0 "✅ Сервер работает (PID: $LIVE)
🌐 Веб-интерфейс: http://0.0.0.0:8080
👤 Логин: admin
"
for content in 999999999 text 0 -1 ""; do
  write_pid "$content"
  run tunlark status
  check "status with the PID file '$content'" 1 $'❌ Сервер не запущен\n' ""
done
srv rm /opt/tunlark/tunlark.pid
run tunlark status
check "status without a PID file" 1 $'❌ Сервер не запущен\n' ""

echo "# dashboard once installed"
write_pid "$LIVE"
run "$BINARY"
check "dashboard, installed and running" 0 "$DASH_HEAD
$(centred "Version 1.0.0  PID: $LIVE")
$BOTTOM

✅ Сервис установлен и работает
🌐 Веб-панель: http://192.0.2.1:8080
👤 Логин: admin
$DASH_COMMANDS" ""
write_pid 999999999
run "$BINARY"
check "dashboard, installed but stopped" 0 "$DASH_HEAD
║                        Version 1.0.0                         ║
$BOTTOM

⚠️  Сервис установлен, но не запущен

Запустить: tunlark start
$DASH_COMMANDS" ""

echo "# start, stop and restart through systemd"
write_pid "$LIVE"
run tunlark start
check "start while running" 1 $'❌ Сервер уже запущен!\n' ""
srv rm /opt/tunlark/tunlark.pid
run tunlark start
check "start" 0 $'🚀 Запуск TUNLARK...\n✅ Сервер запущен как служба\n📋 Проверить статус: tunlark status\n📋 Просмотр логов: journalctl -u tunlark -f\n' "systemctl start tunlark"
run tunlark stop
check "stop" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' "systemctl stop tunlark"
run tunlark restart
check "restart" 0 $'🔄 Перезапуск сервера...\n✅ Сервер перезапущен\n' "systemctl restart tunlark"

fake systemctl.start 1 "Job for tunlark.service failed because the control process exited with error code."
run tunlark start
check "start, ordinary failure" 1 $'🚀 Запуск TUNLARK...\n❌ Ошибка запуска: exit status 1\nJob for tunlark.service failed because the control process exited with error code.\n\n' "systemctl start tunlark"
# "not found" makes only start fall back.
fake systemctl.stop 5 "Failed to stop tunlark.service: Unit tunlark.service not found."
fake systemctl.restart 5 "Failed to restart tunlark.service: Unit tunlark.service not found."
write_pid "$LIVE"
run tunlark stop
check "stop, ordinary failure" 1 $'🛑 Остановка сервера...\n❌ Ошибка остановки: exit status 5\n' "systemctl stop tunlark"
run tunlark restart
check "restart, ordinary failure" 1 $'🔄 Перезапуск сервера...\n❌ Ошибка перезапуска: exit status 5\n' "systemctl restart tunlark"
assert_true "ordinary failures leave the recorded process alone" kill -0 "$LIVE"

echo "# fallbacks without a panel"
reset_fakes
fake systemctl 1 "${BUS_DOWN[@]}"
srv rm /opt/tunlark/tunlark.pid
run tunlark stop
check "fallback stop without a PID file" 1 $'🛑 Остановка сервера...\n❌ Сервер не запущен или PID файл не найден\n' "systemctl stop tunlark"
run tunlark restart
check "fallback restart without a PID file" 1 $'🔄 Перезапуск сервера...\n❌ Сервер не запущен или PID файл не найден\n' "systemctl restart tunlark"
write_pid 999999999
run tunlark stop
check "fallback stop of a process that is gone" 1 $'🛑 Остановка сервера...\n❌ Ошибка остановки сервера: os: process already finished\n' "systemctl stop tunlark"
write_pid "$LIVE"
run tunlark stop
check "fallback stop through the PID file" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' "systemctl stop tunlark"
assert_true "the recorded process ends" wait_for 5 gone "$LIVE"
assert_true "the PID file stays" srv test -f /opt/tunlark/tunlark.pid

# No systemctl at all: a file that cannot be run stands in its place.
real_systemctl
srv mount --bind /dev/null "$(command -v systemctl)"
live_pid
write_pid "$LIVE"
run tunlark stop
check "stop without systemctl" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' ""
assert_true "stop without systemctl ends the process" wait_for 5 gone "$LIVE"
run tunlark restart
check "restart without systemctl, no panel" 1 $'🔄 Перезапуск сервера...\n❌ Ошибка остановки сервера: os: process already finished\n' ""

echo "# fallbacks that serve"
STARTED=$'🚀 Запуск TUNLARK...\n⚠️  Служба не найдена, запускаю напрямую...\n'
srv rm -f /opt/tunlark/tunlark.pid
assert_true "start without systemctl serves" serve_bg /usr/local/bin/tunlark start
assert_eq "$STARTED" "$(cat "$LAB/panel.out")"$'\n' "start without systemctl prints the fallback line"
assert_eq "$PANEL_PID" "$(srv cat /opt/tunlark/tunlark.pid)" "the panel writes its PID file"
run tunlark status
check "status of the serving panel" 0 "✅ Сервер работает (PID: $PANEL_PID)
🌐 Веб-интерфейс: http://0.0.0.0:8080
👤 Логин: admin
"
run tunlark start
check "start while serving" 1 $'❌ Сервер уже запущен!\n' ""
run tunlark stop
check "stop without systemctl, serving panel" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' ""
assert_true "the panel ends" panel_ended
srv umount "$(command -v systemctl)"

fake_systemctl
reset_fakes
fake systemctl 1 "Unit tunlark.service not found."
assert_true "start with an unknown unit serves" serve_bg /usr/local/bin/tunlark start
assert_eq "$STARTED" "$(cat "$LAB/panel.out")"$'\n' "start with an unknown unit prints the fallback line"
assert_eq $'systemctl start tunlark\nwhich wg' "$(cat "$CALLS")" "start with an unknown unit asks systemctl once, then serves"
fake systemctl 1 "${BUS_DOWN[@]}"
run tunlark stop
check "fallback stop of the serving panel" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' "systemctl stop tunlark"
assert_true "the panel ends" panel_ended

assert_true "start with an unreachable bus serves" serve_bg /usr/local/bin/tunlark start
assert_eq "$STARTED" "$(cat "$LAB/panel.out")"$'\n' "start with an unreachable bus prints the fallback line"
OLD_PANEL=$PANEL_PID
PANEL_PID=
# restart waits for the old panel and then becomes the new one.
(tl_exec /usr/local/bin/tunlark restart </dev/null >"$LAB/restart.out" 2>"$LAB/restart.err") &
PANEL_PID=$!
assert_true "restart ends the old panel" wait_for 10 gone "$OLD_PANEL"
wait "$OLD_PANEL" 2>/dev/null
assert_true "restart serves again" wait_for 30 answers
assert_eq $'🔄 Перезапуск сервера...\n✅ Сервер остановлен\n🚀 Запуск TUNLARK...\n⚠️  Служба не найдена, запускаю напрямую...\n' \
  "$(cat "$LAB/restart.out")"$'\n' "restart through the PID file"
assert_eq "$PANEL_PID" "$(srv cat /opt/tunlark/tunlark.pid)" "the new panel's PID file"
run tunlark stop
check "stop of the restarted panel" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n' "systemctl stop tunlark"
assert_true "the restarted panel ends" panel_ended
reset_fakes

echo "# this machine's own systemctl (systemd is not PID 1)"
real_systemctl
assert_true "start of the installed copy serves" serve_bg tunlark start
assert_eq "$STARTED" "$(cat "$LAB/panel.out")"$'\n' "start prints the fallback line"
assert_contains "$(cat "$LAB/panel.err")" "Сервер запущен на http://0.0.0.0:8080" "the panel logs to the command's standard error"
run tunlark stop
check "stop through the PID file" 0 $'🛑 Остановка сервера...\n✅ Сервер остановлен\n'
assert_true "the panel ends" panel_ended
assert_eq 143 "$PANEL_RC" "the panel ended by SIGTERM"
fake_systemctl

echo "# delete"
answer no tunlark delete
DELETE_BOX=$(box "║              TUNLARK - Удаление                              ║")$'\n\n'
PROMPT="⚠️  Вы уверены? Все данные будут удалены! (yes/no): "
check "delete answered no" 0 "$DELETE_BOX$PROMPT❌ Удаление отменено
" ""
assert_true "delete answered no keeps the unit file" srv test -f /etc/systemd/system/tunlark.service
assert_true "delete answered no keeps the data" srv test -f /opt/tunlark/config.json
fake systemctl.stop 5 "Failed to stop tunlark.service: Unit tunlark.service not loaded."
answer y tunlark uninstall
check "uninstall answered y" 0 "$DELETE_BOX$PROMPT🛑 Остановка tunlark...
🔄 Отключение автозапуска...
🗑️  Удаление systemd service...
🗑️  Удаление symlink...
🗑️  Удаление /opt/tunlark...

✅ Удаление завершено!

" $'systemctl stop tunlark\nsystemctl disable tunlark\nsystemctl daemon-reload'
assert_true "the unit file is gone" srv test ! -e /etc/systemd/system/tunlark.service
assert_true "the link is gone" srv test ! -e /usr/local/bin/tunlark -a ! -L /usr/local/bin/tunlark
assert_true "/opt/tunlark is gone" srv test ! -e /opt/tunlark
run "$BINARY" install
assert_eq 0 "$RC" "a second fresh install"
SECOND=$(panel_password)
[ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && printf '%s\n' "$SECOND" >>"$LAB/secrets"
assert_eq ok "$([[ $SECOND =~ ^[A-Za-z0-9]{20}$ && $SECOND != "$PASSWORD" ]] && echo ok)" \
  "a second fresh install writes a password of its own"
assert_not_contains "$(cat "$LAB/out" "$LAB/err" 2>/dev/null)" "$SECOND" "the install prints no password"
srv rm -rf /etc/systemd/system/tunlark.service /usr/local/bin/tunlark /opt/tunlark
run "$BINARY" status
check "status after delete" 1 "$NOT_INSTALLED" ""

lab_finish
