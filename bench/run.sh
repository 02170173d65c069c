#!/bin/bash
# Measures the panel against its floors, side by side in the test lab, and
# prints every figure with its floor and the ratio.
#
#   bash bench/run.sh [TUNLARK_BINARY]
#
# The panel runs in the lab's srv namespace (tests/e2e/lib.sh) with
# /opt/tunlark on the disk that holds /tmp, so every save pays its fsync.
# db.json is seeded directly (bench/seed.py) for each size. Floors, measured
# in the same run:
#   - the list: bench/floor.cpp serving the panel's own reply bytes with the
#     same cpp-httplib (TCP_NODELAY), loaded by the same wrk command;
#   - a creation: wg genkey, wg pubkey, wg set and an fsync'd replace of a
#     db.json of the same size (tunlark-floor create);
#   - the start-up: wg-quick up of the same interface files (hyperfine);
#   - a statistics pass: wg show IF dump per server and the replace of db.json.
#
# Each list and page figure is also measured with a browser's
# Accept-Encoding ("gzip, deflate, br"); its floor then serves the panel's own
# compressed reply bytes with the same Content-Encoding.
#
# Settings (environment): BENCH_SIZES (default "0 250 1000 10000"),
# BENCH_SECONDS per wrk run (3), BENCH_CONNECTIONS (64), BENCH_THREADS for
# wrk (2), BENCH_ROUNDS that panel and floor take turns (3), BENCH_OUT (a
# copy of the table), BENCH_CPUS (a taskset CPU list, e.g. 0,1, for the
# panel and the floor servers; wrk runs unbound), BENCH_STATS_SIZES for the
# statistics pass ("2000 10000"), BENCH_STATS_PASSES of the loop per size (5),
# BENCH_NO_STARTUP.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export TUNLARK_BINARY=$(realpath "${1:-$root/build/tunlark}")
FLOOR=${BENCH_FLOOR:-$root/build/bench/tunlark-floor}
SIZES=${BENCH_SIZES:-0 250 1000 10000}
SECONDS_PER_RUN=${BENCH_SECONDS:-3}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-2}
ROUNDS=${BENCH_ROUNDS:-3}
FLOOR_PORT=8090
BROWSER_ENCODING="gzip, deflate, br"
CPUS=${BENCH_CPUS:-}
# A prefix, not a function: started in the background, a function would be a
# subshell, and $! not the server's PID.
PIN=()
[ -n "$CPUS" ] && PIN=(taskset -c "$CPUS")
# Creations per measurement: one target server holds 250 addresses.
CREATE_LIMIT=150

bash "$root/scripts/deps.sh" bench >/dev/null
for tool in wrk hyperfine python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$TUNLARK_BINARY" ] || { echo "bench: no $TUNLARK_BINARY (build first)" >&2; exit 1; }
[ -x "$FLOOR" ] || { echo "bench: no $FLOOR (cmake --build build)" >&2; exit 1; }

source "$root/tests/e2e/lib.sh"
lab_up || exit 1
mkdir -p "$LAB/disk"
srv mount --bind "$LAB/disk" /opt/tunlark || exit 1
NAT=$(srv ip -4 route show default | awk '{for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1)}')
TABLE="$LAB/table"
: >"$TABLE"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
calc() { python3 -c "print($1)"; }

# One row: figure, clients, tunlark, floor, unit, and how the ratio reads.
row() {
  local ratio
  ratio=$(python3 - "$3" "$4" <<'EOF'
import sys
try:
    a, b = float(sys.argv[1]), float(sys.argv[2])
except ValueError:
    print("-")
    sys.exit()
if b == 0:
    print("-")
elif a < b:
    print("%.3g (1/%.3g)" % (a / b, b / a) if a > 0 else "0")
else:
    print("%.3g" % (a / b))
EOF
)
  printf '| %s | %s | %s %s | %s %s | %s |\n' "$1" "$2" "$3" "$5" "$4" "$5" "$ratio" | tee -a "$TABLE"
}

seed() { srv python3 "$root/bench/seed.py" /opt/tunlark/db.json "$NAT" "$@"; }

# Starts the panel; STARTED_MS is the time until it answered.
start_panel() {
  local t0
  t0=$(now_ms)
  "${PIN[@]}" nsenter --mount --net --target "$SRV_HOLDER" -- "$TUNLARK_BINARY" serve \
    </dev/null >>"$PANEL_LOG" 2>&1 &
  PANEL_PID=$!
  until srv curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PANEL_PORT/login"; do
    if ! kill -0 "$PANEL_PID" 2>/dev/null || (($(now_ms) - t0 > 600000)); then
      echo "bench: the panel did not answer; its log:" >&2
      tail -n 30 "$PANEL_LOG" >&2
      exit 1
    fi
    sleep 0.01
  done
  STARTED_MS=$(($(now_ms) - t0))
}

cookie() { awk '$6 == "auth" {print $7}' "$LAB/cookies"; }

# wrk against PATH on PORT; prints "rps p50 p99 mean errors requests".
load() {
  local port=$1 path=$2 connections=$3 threads=$4 seconds=$5
  srv env BENCH_COOKIE="${COOKIE:-}" BENCH_BODY="${BODY_FORM:-}" BENCH_LIMIT="${LIMIT:-0}" \
    BENCH_ENCODING="${ENCODING:-}" \
    wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 30s \
    -s "$root/bench/wrk.lua" "http://127.0.0.1:$port$path" | awk '/^RESULT/ {$1 = ""; print}'
}

down_all() {
  local name
  for name in $(srv wg show interfaces 2>/dev/null); do
    srv wg-quick down "$name" >/dev/null 2>&1
  done
}

server_id() { srv python3 -c "import json; print(json.load(open('/opt/tunlark/db.json'))['servers'][$1]['id'])"; }

# The panel's reply to GET PATH with a browser's Accept-Encoding, saved as
# FILE exactly as sent; prints its Content-Encoding ("" when none).
fetch_encoded() {
  srv curl -s -o "$2" -D "$LAB/fetch_headers" -b "auth=${COOKIE:-}" \
    -H "Accept-Encoding: $BROWSER_ENCODING" "http://127.0.0.1:$PANEL_PORT$1" >/dev/null
  sed -n 's/^Content-Encoding: \(.*\)\r$/\1/Ip' "$LAB/fetch_headers" | head -n1
}

# Starts a floor server serving FILE as TYPE with ENCODING; FLOOR_PID.
floor_start() {
  # nsenter execs the floor server, so $! is its own PID.
  "${PIN[@]}" nsenter --mount --net --target "$SRV_HOLDER" -- "$FLOOR" serve $FLOOR_PORT "$@" &
  FLOOR_PID=$!
  wait_for 10 srv curl -s -o /dev/null "http://127.0.0.1:$FLOOR_PORT/"
}
floor_stop() {
  kill "$FLOOR_PID" 2>/dev/null
  wait "$FLOOR_PID" 2>/dev/null
}

# Panel and floor take turns on PATH with ENCODING: fills the arrays
# panel_runs and floor_runs.
alternate() {
  local path=$1 round
  panel_runs=()
  floor_runs=()
  for ((round = 0; round < ROUNDS; round++)); do
    panel_runs+=("$(load $PANEL_PORT "$path" "$CONNECTIONS" "$THREADS" "$SECONDS_PER_RUN")")
    # Requests that wrk left behind may still queue for the database lock.
    api GET /api/servers
    floor_runs+=("$(COOKIE= load $FLOOR_PORT "$path" "$CONNECTIONS" "$THREADS" "$SECONDS_PER_RUN")")
  done
}

# The three rows of a throughput figure.
rows_of() {
  row "$1" "$2" "$(column panel_runs 0)" "$(column floor_runs 0)" req/s
  row "  same, p50" "$2" "$(column panel_runs 1)" "$(column floor_runs 1)" ms
  row "  same, p99" "$2" "$(column panel_runs 2)" "$(column floor_runs 2)" ms
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Figure I of each of the wrk result lines in the array named NAME.
column() {
  local -n lines=$1
  local line values=()
  for line in "${lines[@]}"; do
    read -r -a fields <<<"$line"
    values+=("${fields[$2]:-none}")
  done
  median "${values[@]}"
}

# Servers 0 and 1 are empty enabled targets of creations; the clients sit on
# disabled servers of 250 each, so the start-up stays short at any size.
# Panel and floor take turns, ROUNDS times, so that the drift of a shared
# machine meets both alike; each figure is the median of the rounds.
measure_size() {
  local n=$1 specs=(e:0 e:0) left=$1 round db_bytes idle_rss load_rss floor_idle floor_load
  while ((left > 0)); do
    specs+=("d:$((left < 250 ? left : 250))")
    left=$((left - 250))
  done
  seed "${specs[@]}"
  start_panel
  api_login || { echo "bench: login failed" >&2; exit 1; }
  COOKIE=$(cookie)
  db_bytes=$(srv stat -c %s /opt/tunlark/db.json)
  idle_rss=$(rss_mb "$PANEL_PID")
  api GET /api/clients
  cp "$BODY_FILE" "$LAB/list.json"

  # nsenter execs the floor server, so $! is its own PID.
  "${PIN[@]}" nsenter --mount --net --target "$SRV_HOLDER" -- "$FLOOR" serve $FLOOR_PORT "$LAB/list.json" &
  local floor_pid=$!
  wait_for 10 srv curl -s -o /dev/null "http://127.0.0.1:$FLOOR_PORT/"
  floor_idle=$(rss_mb "$floor_pid")

  local list=() floor_list=()
  for ((round = 0; round < ROUNDS; round++)); do
    list+=("$(load $PANEL_PORT /api/clients "$CONNECTIONS" "$THREADS" "$SECONDS_PER_RUN")")
    # Requests that wrk left behind may still queue for the database lock.
    api GET /api/servers
    floor_list+=("$(COOKIE= load $FLOOR_PORT /api/clients "$CONNECTIONS" "$THREADS" "$SECONDS_PER_RUN")")
  done
  load_rss=$(rss_mb "$PANEL_PID")
  floor_load=$(rss_mb "$floor_pid")
  kill "$floor_pid" 2>/dev/null
  wait "$floor_pid" 2>/dev/null

  # The same list as a browser asks for it.
  local encoding encoded_runs=() encoded_floor=()
  encoding=$(fetch_encoded /api/clients "$LAB/list.enc")
  floor_start "$LAB/list.enc" application/json "$encoding"
  ENCODING=$BROWSER_ENCODING alternate /api/clients
  encoded_runs=("${panel_runs[@]}")
  encoded_floor=("${floor_runs[@]}")
  floor_stop

  # The creation floor runs on the panel's own interface wg0, beside its db.json.
  local create=() floor_create=() target
  target=$(server_id 0)
  for ((round = 0; round < ROUNDS; round++)); do
    srv cp /opt/tunlark/db.json /opt/tunlark/floor.json
    floor_create+=("$(srv "$FLOOR" create wg0 /opt/tunlark/floor.json 10)")
    srv rm -f /opt/tunlark/floor.json
    create+=("$(BODY_FORM="server_id=$target&name=bench&comment=" LIMIT=$((CREATE_LIMIT / ROUNDS)) \
      load $PANEL_PORT /api/client/create 1 1 "$SECONDS_PER_RUN")")
  done

  local loaded=()
  target=$(server_id 1)
  load $PANEL_PORT /api/clients "$CONNECTIONS" "$THREADS" $((2 * SECONDS_PER_RUN + 2)) >/dev/null &
  local background=$!
  sleep 1
  loaded+=("$(BODY_FORM="server_id=$target&name=bench&comment=" LIMIT=$CREATE_LIMIT \
    load $PANEL_PORT /api/client/create 1 1 $((2 * SECONDS_PER_RUN)))")
  wait "$background"
  api GET /api/servers
  panel_stop
  down_all

  local create_ms loaded_ms
  create_ms=$(column create 1)
  loaded_ms=$(column loaded 1)
  # wrk gives no latency when nothing finished within its run.
  (($(column loaded 5) > 0)) || loaded_ms=none
  echo "size $n: db.json $db_bytes bytes, reply $(stat -c %s "$LAB/list.json") bytes," \
    "start-up $STARTED_MS ms, list requests $(column list 5) (errors $(column list 4))," \
    "creations $(column create 5) per round + $(column loaded 5) under load" >&2
  [ "$n" = 0 ] && row "idle resident memory" "$n" "$idle_rss" "$floor_idle" MB
  row "GET /api/clients, $CONNECTIONS connections" "$n" "$(column list 0)" "$(column floor_list 0)" req/s
  row "  same, p50" "$n" "$(column list 1)" "$(column floor_list 1)" ms
  row "  same, p99" "$n" "$(column list 2)" "$(column floor_list 2)" ms
  panel_runs=("${encoded_runs[@]}")
  floor_runs=("${encoded_floor[@]}")
  rows_of "same with Accept-Encoding: $BROWSER_ENCODING (${encoding:-none}, $(stat -c %s "$LAB/list.enc") bytes)" "$n"
  row "create a client (median)" "$n" "$create_ms" "$(median "${floor_create[@]}")" ms
  row "create while the list is read (median)" "$n" "$loaded_ms" "$(median "${floor_create[@]}")" ms
  row "  same, against idle creation" "$n" "$loaded_ms" "$create_ms" ms
  row "resident memory after the list load" "$n" "$load_rss" "$floor_load" MB
  row "  same, floor plus 3 × db.json ($db_bytes bytes)" "$n" "$load_rss" \
    "$(calc "round($floor_load + 3 * $db_bytes / 1048576, 1)")" MB
}

# The panel page (logged in) and the login page, as a browser loads them.
measure_pages() {
  seed e:0 d:10
  start_panel
  api_login || { echo "bench: login failed" >&2; exit 1; }
  COOKIE=$(cookie)
  local path encoding
  for path in / /login; do
    encoding=$(fetch_encoded "$path" "$LAB/page.enc")
    floor_start "$LAB/page.enc" "text/html; charset=utf-8" "$encoding"
    ENCODING=$BROWSER_ENCODING alternate "$path"
    floor_stop
    rows_of "GET $path with Accept-Encoding: $BROWSER_ENCODING (${encoding:-none}, $(stat -c %s "$LAB/page.enc") bytes)" 10
  done
  panel_stop
  down_all
}

measure_startup() {
  seed e:125 e:125
  local times=() floors=() round
  for ((round = 0; round < ROUNDS; round++)); do
    down_all
    start_panel
    times+=("$STARTED_MS")
    panel_stop
    down_all
    srv hyperfine --runs 2 --export-json "$LAB/startup.json" \
      --prepare 'wg-quick down wg0 >/dev/null 2>&1; wg-quick down wg1 >/dev/null 2>&1; true' \
      'wg-quick up wg0 >/dev/null 2>&1 && wg-quick up wg1 >/dev/null 2>&1' >/dev/null || exit 1
    floors+=("$(python3 -c "import json; print(round(json.load(open('$LAB/startup.json'))['results'][0]['median'] * 1000))")")
  done
  down_all
  row "start-up, 250 clients on 2 servers, to the first answer" 250 "$(median "${times[@]}")" \
    "$(median "${floors[@]}")" ms
}

# A statistics pass of N clients on enabled servers of 250, two ways: GET
# /api/stats (a pass, its save and the list as the reply) and the loop's own
# passes as /metrics reports them (duration, and how long of it the
# database lock was held), the median of STATS_PASSES passes.
STATS_PASSES=${BENCH_STATS_PASSES:-5}
metric() { awk -v name="$1" '$1 == name {print $2}' "$BODY_FILE"; }
measure_stats() {
  local n=$1 specs=() ifaces=() i
  for ((i = 0; i < n / 250; i++)); do
    specs+=("e:250")
    ifaces+=("wg$i")
  done
  seed "${specs[@]}"
  start_panel
  api_login || exit 1
  COOKIE=$(cookie)
  local stats=() floors=() round passes=() held=() seen last
  for ((round = 0; round < ROUNDS; round++)); do
    floors+=("$(srv "$FLOOR" stats /opt/tunlark/db.json 5 "${ifaces[@]}")")
    stats+=("$(LIMIT=10 load $PANEL_PORT /api/stats 1 1 "$SECONDS_PER_RUN")")
  done
  api GET /metrics
  last=$(metric tunlark_stats_passes_total)
  while ((${#passes[@]} < STATS_PASSES)); do
    sleep 1
    api GET /metrics
    seen=$(metric tunlark_stats_passes_total)
    [ "$seen" = "$last" ] && continue
    last=$seen
    passes+=("$(calc "round($(metric tunlark_stats_pass_duration_seconds) * 1000, 3)")")
    seen=$(metric tunlark_stats_pass_lock_seconds)
    if [ -n "$seen" ]; then held+=("$(calc "round($seen * 1000, 3)")"); else held+=(none); fi
  done
  panel_stop
  down_all
  local floor
  floor=$(median "${floors[@]}")
  row "statistics pass via GET /api/stats (median), $n clients on ${#ifaces[@]} servers" "$n" \
    "$(column stats 1)" "$floor" ms
  row "statistics pass of the loop (median of $STATS_PASSES)" "$n" "$(median "${passes[@]}")" "$floor" ms
  row "  same, database lock held (floor: the 10 ms target)" "$n" "$(median "${held[@]}")" 10 ms
}

echo "bench: $(nproc) cores${CPUS:+ (panel and floors on CPUs $CPUS)}, $(uname -r), binary $TUNLARK_BINARY" >&2
printf '| figure | clients | tunlark | floor | ratio |\n|---|---|---|---|---|\n' | tee -a "$TABLE"
for n in $SIZES; do measure_size "$n"; done
measure_pages
[ -n "${BENCH_NO_STARTUP:-}" ] || measure_startup
for n in ${BENCH_STATS_SIZES:-2000 10000}; do measure_stats "$n"; done
[ -n "${BENCH_OUT:-}" ] && cp "$TABLE" "$BENCH_OUT"
exit 0
