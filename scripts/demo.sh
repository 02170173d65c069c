#!/bin/bash
# The whole panel in a sandbox, on a machine that is not meant to be a VPN
# server. As root:
#
#   bash scripts/demo.sh [--port N] [--clients N]
#
#   [ this machine: 127.0.0.1:PORT ] --socat--> [ VPN host: panel :8080 ]
#   [ internet 192.0.2.2 ] <--NAT-- [ VPN host 192.0.2.1 ] <==wg== [ phone 198.51.100.2 ]
#   [ internet ] --192.0.2.1:8000--> [ VPN host: DNAT ] --wg--> [ phone: web page :8000 ]
#
# Three network namespaces play a VPN host, the internet and a phone (the
# lab of tests/e2e/lib.sh, with private mounts over /opt, /run,
# /etc/wireguard and /etc/sysctl.conf). The panel runs on the VPN host with
# a demo server and demo clients; the phone brings the first client's tunnel
# up, pings the server and downloads from the internet through it, and serves
# a page that a port forward makes reachable from the internet. The panel is
# reached from this machine's browser at http://127.0.0.1:PORT (8080) through
# a small forwarder. Ctrl-C removes every namespace, mount and process the
# demo made. The machine's own packet filter, /opt/tunlark, /etc/wireguard,
# /etc/sysctl.conf and systemd files are never touched.
#
# TUNLARK_BINARY names a built binary to use instead of building one.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

port=8080
clients=2
usage() { echo "Использование: bash scripts/demo.sh [--port N] [--clients N]"; }
while [ $# -gt 0 ]; do
  case $1 in
    --port | --clients)
      [ $# -ge 2 ] || {
        usage >&2
        exit 2
      }
      if [ "$1" = --port ]; then port=$2; else clients=$2; fi
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
  echo "❌ --port: нужен номер порта от 1 до 65535" >&2
  exit 2
fi
if ! [[ $clients =~ ^[1-9][0-9]{0,2}$ ]] || ((clients > 200)); then
  echo "❌ --clients: нужно число от 1 до 200" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "❌ Демо создаёт пространства имён сети: запустите его от root (sudo bash scripts/demo.sh)" >&2
  exit 1
fi

if [ -z "${TUNLARK_BINARY:-}" ]; then
  (cd "$repo" && bash scripts/deps.sh demo &&
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build-release --target tunlark) || exit 1
  export TUNLARK_BINARY="$repo/build-release/tunlark"
fi
for tool in socat python3 curl jq wg wg-quick iptables nsenter unshare ss; do
  command -v "$tool" >/dev/null || {
    echo "❌ Не найден $tool: установите его (bash scripts/deps.sh demo)" >&2
    exit 1
  }
done
if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
  echo "❌ Порт $port на этой машине уже занят: выберите другой, например --port 8081" >&2
  exit 1
fi

source "$repo/tests/e2e/lib.sh"

PHONE_PAGE_PORT=8000
SERVER_NET=10.66.0.1

say() { printf '%s\n' "$*"; }
fail() {
  say "❌ $*" >&2
  [ -s "${PANEL_LOG:-}" ] && { say "Журнал панели:" >&2; tail -n 20 "$PANEL_LOG" >&2; }
  exit 1
}
# Runs in the background until the cleanup.
bg() { "$@" </dev/null >>"$LAB/background.log" 2>&1 & }

client_name() {
  local names=("Телефон" "Ноутбук" "Планшет" "Офисный ПК" "Телевизор")
  if (($1 <= ${#names[@]})); then echo "${names[$1 - 1]}"; else echo "Устройство $1"; fi
}

say "🧪 Готовлю песочницу: VPN-хост, «интернет» и телефон в своих пространствах имён..."
lab_up || fail "не удалось создать пространства имён"
stopping() {
  say ""
  say "🧹 Останавливаю демо и убираю всё, что оно создало..."
  exit 0
}
trap stopping INT TERM

say "🚀 Запускаю панель на VPN-хосте..."
panel_start || fail "панель не запустилась"
api_login || fail "не удалось войти в панель"

api POST /api/server/create -F "name=Демо-сервер" -F address=$SERVER_NET -F port=51820 -F dns=1.1.1.1
[ "$STATUS" = 200 ] || fail "сервер не создан: $BODY"
server_id=$(jq -r .id <<<"$BODY")
ids=()
for ((i = 1; i <= clients; i++)); do
  comment=""
  ((i == 1)) && comment="туннель поднят, трафик идёт"
  api POST /api/client/create -F "server_id=$server_id" -F "name=$(client_name "$i")" -F "comment=$comment"
  [ "$STATUS" = 200 ] || fail "клиент не создан: $BODY"
  ids+=("$(jq -r .id <<<"$BODY")")
done
if ((clients >= 2)); then
  # A monthly quota and an expiry, as a rented device would have.
  api POST /api/client/limits/update -F "client_id=${ids[1]}" -F quota_bytes=$((50 * 1024 * 1024 * 1024)) \
    -F quota_period=monthly -F quota_reset_day=1 -F "expires_at=$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)"
  [ "$STATUS" = 200 ] || fail "ограничения клиента не заданы: $BODY"
fi
say "✅ Созданы демо-сервер и клиенты: $clients"

say "📱 Телефон подключается к VPN..."
api GET "/api/client/download?id=${ids[0]}"
[ "$STATUS" = 200 ] || fail "конфигурация не скачана: $BODY"
# The DNS line would hand the servers to resolvconf and change this
# machine's resolver.
if ! cli sh -c "umask 077; grep -v '^DNS = ' '$BODY_FILE' >/etc/wireguard/demo.conf" ||
  ! cli wg-quick up demo >>"$LAB/background.log" 2>&1; then
  fail "туннель телефона не поднялся"
fi
wait_for 20 cli ping -c1 -W1 "$SERVER_NET" || fail "телефон не достаёт до сервера через туннель"

# The "internet" serves a file that the phone downloads through the tunnel
# now and then, and the phone pings the server every second: the panel
# shows the counters grow.
mkdir -p "$LAB/internet" "$LAB/phone"
head -c 200000 /dev/zero >"$LAB/internet/file"
bg ext python3 -m http.server 80 --bind 192.0.2.2 --directory "$LAB/internet"
bg cli ping -q -i 1 -s 1200 "$SERVER_NET"
bg cli sh -c 'while :; do curl -s -o /dev/null http://192.0.2.2/file; sleep 3; done'

say "🔀 Пробрасываю порт $PHONE_PAGE_PORT/tcp VPN-хоста на телефон..."
printf '<!doctype html><meta charset="utf-8"><title>Телефон</title><p>👋 Привет с телефона: этот ответ пришёл через проброс порта tunlark.</p>\n' \
  >"$LAB/phone/index.html"
bg cli python3 -m http.server "$PHONE_PAGE_PORT" --directory "$LAB/phone"
api POST /api/client/portforward/add -F "client_id=${ids[0]}" -F port=$PHONE_PAGE_PORT -F protocol=tcp \
  -F "description=веб-страница телефона"
[ "$STATUS" = 200 ] || fail "проброс порта не добавлен: $BODY"
wait_for 20 ext sh -c "curl -s --max-time 2 http://192.0.2.1:$PHONE_PAGE_PORT/ | grep -q Привет" ||
  fail "проброс порта не отвечает"

# The panel's port in srv, reached from this machine's loopback through a
# socket file: one forwarder in srv's network, one on the loopback here.
bg srvnet socat "UNIX-LISTEN:$LAB/panel.sock,fork" "TCP:127.0.0.1:$PANEL_PORT"
wait_for 10 test -S "$LAB/panel.sock" || fail "пересылка в панель не запустилась"
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$LAB/panel.sock" \
  </dev/null >>"$LAB/background.log" 2>&1 &
lab_track $!
wait_for 10 curl -s -o /dev/null "http://127.0.0.1:$port/login" ||
  fail "панель не отвечает на http://127.0.0.1:$port (порт занят? выберите другой: --port N)"

say "⏳ Жду первое рукопожатие телефона..."
handshake() {
  api GET /api/clients
  jq -e --arg id "${ids[0]}" '.[] | select(.id == $id) | .rx_bytes > 0 and .endpoint != ""' \
    <<<"$BODY" >/dev/null
}
wait_for 30 handshake || fail "панель не видит рукопожатие телефона"

say ""
say "✅ Демо готово: телефон на VPN, трафик идёт, проброс порта работает"
say "🌐 Панель: http://127.0.0.1:$port"
say "👤 Логин: admin"
say "🔑 Пароль: $(panel_password)"
say "🔀 Проброс порта: ip netns exec $NS_EXT curl http://192.0.2.1:$PHONE_PAGE_PORT/"
say "⏹  Остановить: Ctrl-C"

while kill -0 "$PANEL_PID" 2>/dev/null; do
  sleep 1 &
  wait $!
done
fail "панель завершилась"
