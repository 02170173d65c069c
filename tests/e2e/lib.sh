# shellcheck shell=bash
# Shared helpers for end-to-end tests: a small lab of network namespaces in
# which the real tunlark runs as root, with the real wg, wg-quick (falling
# back to wireguard-go) and iptables. scripts/demo.sh builds its sandbox
# from the same lab.
#
#            192.0.2.0/24                 198.51.100.0/24
#   [ srv ] ------------------ [ ext ] ------------------ [ cli ]
#   192.0.2.1   (panel)   192.0.2.2 | 198.51.100.1   198.51.100.2 (user's device)
#
# srv and cli each get a private mount namespace, kept alive by a holder
# process, with fresh tmpfs mounts on /run, /etc/wireguard and (srv) /opt, so
# nothing of the real host is touched or even created: the folders that the
# mounts cover must already exist (wireguard-tools ships /etc/wireguard), and
# /run/wireguard is made inside the private /run. A private /run also keeps
# systemctl in the lab away from the host's systemd. srv's /etc/sysctl.conf is
# a private copy and its /etc/resolv.conf is empty (no lookup leaves the lab).
#
# Usage:
#   source "$(dirname "$0")/lib.sh"
#   lab_up                       # namespaces, mounts, cleanup trap
#   lab_session [USER [PASS]]    # lab_up, then panel_session: a logged-in lab in one call,
#                                # the usual start of a suite: lab_session || exit 1
#   panel_session [USER [PASS]]  # panel_start, then panel_login (again after a panel_stop)
#   panel_login [USER [PASS]]    # api_login; when it fails, says why (status and reply)
#   lab_netns NAME               # one more namespace (loopback up), removed by the cleanup
#   lab_link NS1 IF1 ADDR1 NS2 IF2 ADDR2  # a veth pair between two namespaces, addressed, up
#   lab_at_exit CMD              # CMD runs first in the cleanup (the suite's own teardown)
#   srv CMD...                   # in srv's network and mount namespaces
#   cli CMD...                   # in cli's network and mount namespaces
#   ext CMD...                   # in ext's network namespace
#   srvnet CMD...                # in srv's network namespace only (host files), e.g. a browser
#   panel_start                  # "$TUNLARK_BINARY serve" in srv; waits until it answers
#   panel_stop                   # SIGTERM, waits for the process to end
#   api_login [USER [PASS]]      # logs in (default admin and the password in config.json)
#   api METHOD PATH [CURL ARGS]  # sets STATUS, BODY (NULs and final line feeds cut),
#                                # BODY_FILE (exact bytes) and HEADERS_FILE
#   wait_for SECONDS CMD...      # polls CMD every 0.2 s until it succeeds
#   assert_eq EXPECTED ACTUAL NAME / assert_contains TEXT NEEDLE NAME /
#   assert_not_contains TEXT NEEDLE NAME / assert_true NAME CMD...
#   lab_track PID                # a process outside the namespaces, ended by the cleanup
#                                # (every process inside them ends with the lab anyway)
#   lab_finish                   # prints "N passed, N failed"; returns 1 on failures
#
# Variables: LAB (a scratch folder, visible in every namespace), NS_SRV,
# NS_EXT, NS_CLI, PANEL_PID, PANEL_LOG, PANEL_PORT (8080), TUNLARK_BINARY.
#
# With TUNLARK_E2E_ARTIFACTS set to a folder, the cleanup keeps the lab's logs
# and console outputs (*.log, *.out, *.err, out, err) in labs/ there, and adds
# every secret the lab saw (the panel password, private keys of replies,
# db.json and interface files) to its file "secrets", for
# scripts/check_secrets.sh.

set -uo pipefail

TUNLARK_BINARY=${TUNLARK_BINARY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/tunlark}
PANEL_PORT=${PANEL_PORT:-8080}
PANEL_PID=
LAB_PASSED=0
LAB_FAILED=0
_LAB_HOLDERS=()
_LAB_TRACKED=()
_LAB_NETNS=()
_LAB_AT_EXIT=()

_lab_id() { printf '%x%02x' $(($$ % 65536)) $((RANDOM % 256)); }

lab_up() {
  local id
  id=$(_lab_id)
  NS_SRV="tl-srv-$id"
  NS_EXT="tl-ext-$id"
  NS_CLI="tl-cli-$id"
  LAB=$(mktemp -d /tmp/tunlark-lab-XXXXXX)
  PANEL_LOG="$LAB/panel.log"
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM

  lab_netns "$NS_SRV" && lab_netns "$NS_EXT" && lab_netns "$NS_CLI" || return 1
  lab_link "$NS_SRV" "ts$id" 192.0.2.1/24 "$NS_EXT" "te$id" 192.0.2.2/24
  lab_link "$NS_CLI" "tc$id" 198.51.100.2/24 "$NS_EXT" "tx$id" 198.51.100.1/24
  ip -n "$NS_SRV" route add default via 192.0.2.2
  ip -n "$NS_CLI" route add default via 198.51.100.1
  ip netns exec "$NS_EXT" sysctl -q -w net.ipv4.ip_forward=1

  local d
  for d in /etc/wireguard /etc/sysctl.conf /etc/resolv.conf /opt; do
    [ -e "$d" ] || {
      echo "lab: $d is missing on this host; it is needed as a mount point (scripts/deps.sh installs the package that provides it)" >&2
      return 1
    }
  done
  cp /etc/sysctl.conf "$LAB/sysctl.conf"
  : >"$LAB/resolv.conf"
  _lab_holder "$NS_SRV" "mount -t tmpfs tmpfs /opt && mkdir /opt/tunlark &&
    mount --bind '$LAB/sysctl.conf' /etc/sysctl.conf" || return 1
  SRV_HOLDER=$_LAB_LAST
  _lab_holder "$NS_CLI" "true" || return 1
  CLI_HOLDER=$_LAB_LAST
}

lab_netns() {
  ip netns add "$1" || return 1
  _LAB_NETNS+=("$1")
  ip -n "$1" link set lo up
}

lab_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" &&
    ip -n "$1" addr add "$3" dev "$2" && ip -n "$4" addr add "$6" dev "$5" &&
    ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up
}

lab_at_exit() { _LAB_AT_EXIT+=("$1"); }

# Starts a process in NS with a private mount namespace and fresh mounts,
# which stays there until the cleanup; its PID is in _LAB_LAST.
_lab_holder() {
  local ns=$1 extra=$2 ready="$LAB/ready.$1"
  ip netns exec "$ns" unshare --mount --propagation private sh -c "
    mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/wireguard /run/lock &&
    mount -t tmpfs -o mode=700 tmpfs /etc/wireguard &&
    mount --bind '$LAB/resolv.conf' /etc/resolv.conf &&
    $extra && touch '$ready' && exec sleep infinity" </dev/null >"$LAB/holder.$ns.log" 2>&1 &
  _LAB_LAST=$!
  disown "$_LAB_LAST"
  _LAB_HOLDERS+=("$_LAB_LAST")
  wait_for 10 test -e "$ready" || {
    echo "lab: namespace $ns did not come up: $(cat "$LAB/holder.$ns.log")" >&2
    return 1
  }
}

srv() { nsenter --mount --net --target "$SRV_HOLDER" -- "$@"; }
cli() { nsenter --mount --net --target "$CLI_HOLDER" -- "$@"; }
ext() { ip netns exec "$NS_EXT" "$@"; }
srvnet() { nsenter --net="/run/netns/$NS_SRV" -- "$@"; }

lab_track() { _LAB_TRACKED+=("$1"); }

panel_start() {
  # nsenter execs the panel, so $! is the panel's own PID.
  nsenter --mount --net --target "$SRV_HOLDER" -- "$TUNLARK_BINARY" serve \
    </dev/null >>"$PANEL_LOG" 2>&1 &
  PANEL_PID=$!
  if ! wait_for 30 srv curl -s -o /dev/null "http://127.0.0.1:$PANEL_PORT/login"; then
    echo "lab: the panel did not answer; its log:" >&2
    cat "$PANEL_LOG" >&2
    return 1
  fi
}

panel_stop() {
  [ -n "$PANEL_PID" ] || return 0
  kill -TERM "$PANEL_PID" 2>/dev/null
  wait "$PANEL_PID" 2>/dev/null
  PANEL_PID=
}

panel_password() { srv sed -n 's/.*"password": "\(.*\)".*/\1/p' /opt/tunlark/config.json; }

api_login() {
  local user=${1:-admin} pass=${2:-$(panel_password)}
  rm -f "$LAB/cookies"
  api POST /login --data-urlencode "username=$user" --data-urlencode "password=$pass"
  [ "$STATUS" = 303 ] && grep -q 'auth' "$LAB/cookies" || return 1
  [ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && printf '%s\n' "$pass" >>"$LAB/secrets"
  return 0
}

panel_login() {
  api_login "$@" && return 0
  echo "lab: login failed: $STATUS $BODY" >&2
  return 1
}

panel_session() { panel_start && panel_login "$@"; }

lab_session() { lab_up && panel_session "$@"; }

api() {
  local method=$1 path=$2
  shift 2
  BODY_FILE="$LAB/body"
  HEADERS_FILE="$LAB/headers"
  STATUS=$(srv curl -s -o "$BODY_FILE" -D "$HEADERS_FILE" -w '%{http_code}' -X "$method" \
    -b "$LAB/cookies" -c "$LAB/cookies" "$@" "http://127.0.0.1:$PANEL_PORT$path")
  BODY=$(tr -d '\0' <"$BODY_FILE")
  [ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && _lab_secrets_of <"$BODY_FILE" >>"$LAB/secrets"
  return 0
}

# The private keys in JSON or configuration text on standard input.
_lab_secrets_of() {
  grep -aoE '"private_key": ?"[^"]+"|^PrivateKey = .+$' | sed -E 's/.*"private_key": ?"//; s/"$//; s/^PrivateKey = //'
}

# Keeps the lab's logs and secrets for the leak check (see the top).
_lab_keep_artifacts() {
  [ -n "${TUNLARK_E2E_ARTIFACTS:-}" ] && [ -n "${LAB:-}" ] && [ -d "$LAB" ] || return 0
  local dest f
  dest="$TUNLARK_E2E_ARTIFACTS/labs/$(basename "$0" .sh)-${LAB##*-}"
  mkdir -p "$dest"
  for f in "$LAB"/*.log "$LAB"/*.out "$LAB"/*.err "$LAB/out" "$LAB/err"; do
    [ -f "$f" ] && cp "$f" "$dest/"
  done
  (
    umask 077
    {
      cat "$LAB/secrets" 2>/dev/null
      if [ -n "${SRV_HOLDER:-}" ] && kill -0 "$SRV_HOLDER" 2>/dev/null; then
        srv sh -c 'cat /opt/tunlark/config.json' 2>/dev/null | jq -r '.password // empty' 2>/dev/null
        srv sh -c 'cat /opt/tunlark/db.json /etc/wireguard/*.conf' 2>/dev/null | _lab_secrets_of
      fi
      if [ -n "${CLI_HOLDER:-}" ] && kill -0 "$CLI_HOLDER" 2>/dev/null; then
        cli sh -c 'cat /etc/wireguard/*.conf' 2>/dev/null | _lab_secrets_of
      fi
    } >>"$TUNLARK_E2E_ARTIFACTS/secrets"
  )
}

# The value of one reply header of the last api call.
header() { sed -n "s/^$1: \(.*\)\r$/\1/Ip" "$HEADERS_FILE" | head -n1; }

wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.2
  done
}

_pass() { LAB_PASSED=$((LAB_PASSED + 1)); echo "ok   $1"; }
_fail() { LAB_FAILED=$((LAB_FAILED + 1)); echo "FAIL $1"; shift; printf '     %s\n' "$@"; }

assert_eq() {
  if [ "$1" == "$2" ]; then _pass "$3"; else _fail "$3" "expected: $1" "actual:   $2"; fi
}
assert_contains() {
  if [[ "$1" == *"$2"* ]]; then _pass "$3"; else _fail "$3" "missing: $2" "in:      $1"; fi
}
assert_not_contains() {
  if [[ "$1" != *"$2"* ]]; then _pass "$3"; else _fail "$3" "unexpected: $2" "in:         $1"; fi
}
assert_true() {
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then _pass "$name"; else _fail "$name" "command failed: $*"; fi
}

lab_finish() {
  echo "$LAB_PASSED passed, $LAB_FAILED failed"
  [ "$LAB_FAILED" -eq 0 ]
}

lab_cleanup() {
  local status=$? hook
  for hook in "${_LAB_AT_EXIT[@]}"; do eval "$hook"; done
  if [ -n "$PANEL_PID" ]; then
    kill -KILL "$PANEL_PID" 2>/dev/null
    wait "$PANEL_PID" 2>/dev/null
  fi
  _lab_keep_artifacts
  for pid in "${_LAB_TRACKED[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Every process left in the lab's namespaces is ours: the holders, the
  # panel, the wireguard-go daemons that wg-quick started and whatever a
  # suite left running there.
  local ns pid
  for ns in "${_LAB_NETNS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for pid in "${_LAB_HOLDERS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${_LAB_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${LAB:-}" ] && [ "${KEEP_LAB:-}" != 1 ] && rm -rf "$LAB"
  exit "$status"
}
