#!/usr/bin/env bash
# The full side-by-side benchmark: our release server, nginx, haproxy and the limit server (the
# least work an HTTP server can do), all answering GET /health the same way, measured in one
# run inside a network namespace of its own. Builds nothing: `make bench` ran `make release`.
#
# Scenarios (every target in every round, targets interleaved, the order rotating per round):
#   memory      RSS per idle keep-alive connection (all processes of a server; fresh servers)
#   1-4         requests/s: keep-alive 64 and 1000 connections, 64 pipelined x 16 per write,
#               a new connection per request ("Connection: close"), 64 at once
#   5           latency p50/p99 at a fixed moderate rate: wrk with bench/paced.lua
#   scaling     keep-alive 64, ours (and limit, for reference) on 2 vs 4 CPUs (8 CPUs or more)
# Before measuring, it checks every answer, and the limit server with bench/limit_check.py.
# Prints the tables, writes bench/results/latest.{json,png,txt} (and the raw latest.{tsv,env})
# and copies the chart to bench/chart.png.
#
# Environment:
#   HEALTHD_BENCH_OURS     command that starts "ours" on port 8080 (default build-release/server)
#   HEALTHD_BENCH_LIMIT    the limit server binary (default build-release/limit_server)
#   HEALTHD_BENCH_SECONDS  length of one measured run (default 4)
#   HEALTHD_BENCH_ROUNDS   rounds per scenario (default 3)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly SECONDS_PER_RUN=${HEALTHD_BENCH_SECONDS:-4}
readonly ROUNDS=${HEALTHD_BENCH_ROUNDS:-3}
readonly OURS_CMD=${HEALTHD_BENCH_OURS:-$ROOT_DIR/build-release/server}
readonly LIMIT_BIN=${HEALTHD_BENCH_LIMIT:-$ROOT_DIR/build-release/limit_server}
readonly RESULTS_DIR=$BENCH_DIR/results
readonly TARGETS=(ours nginx haproxy limit)
# paced.lua waits 10 ms on average between an answer and the next request on a connection.
readonly LATENCY_CONNECTIONS=100
readonly LATENCY_OFFERED_RPS=$((LATENCY_CONNECTIONS * 100))
readonly IDLE_WANTED=10000

cd "$ROOT_DIR"
benchRequireRoot
read -r -a OURS_ARGV <<<"$OURS_CMD"
[[ -x ${OURS_ARGV[0]} ]] || benchDie "${OURS_ARGV[0]} is missing: run 'make release' first"
[[ -x $LIMIT_BIN ]] || benchDie "$LIMIT_BIN is missing: run 'make release' first"
[[ $SECONDS_PER_RUN =~ ^[1-9][0-9]?$ ]] || benchDie "HEALTHD_BENCH_SECONDS must be 1..99"
[[ $ROUNDS =~ ^[1-9]$ ]] || benchDie "HEALTHD_BENCH_ROUNDS must be 1..9"
benchInstallMissing wrk:wrk nginx:nginx-light haproxy:haproxy gnuplot:gnuplot-nox python3:python3 \
    taskset:util-linux setpriv:util-linux unshare:util-linux ip:iproute2
benchEnterNetns 1500 "$BENCH_DIR/run.sh" "$@"

benchTraps
benchMakeTemp
benchRaiseFdLimit
benchPickCpus
CLK_TCK=$(getconf CLK_TCK)
readonly CLK_TCK
# haproxy reserves two descriptors per connection it accepts (one for a server side). Both
# peers size tables by their connection limit, so it stays near what the scenarios need.
readonly PEER_MAXCONN_CAP=32768
HAPROXY_MAXCONN=$(((FD_LIMIT - 40) / 2))
((HAPROXY_MAXCONN <= PEER_MAXCONN_CAP)) || HAPROXY_MAXCONN=$PEER_MAXCONN_CAP
readonly HAPROXY_MAXCONN
NGINX_MAXCONN=$((FD_LIMIT - 100))
((NGINX_MAXCONN <= PEER_MAXCONN_CAP)) || NGINX_MAXCONN=$PEER_MAXCONN_CAP
readonly NGINX_MAXCONN
IDLE_COUNT=$IDLE_WANTED
((IDLE_COUNT <= HAPROXY_MAXCONN - 80)) || IDLE_COUNT=$((HAPROXY_MAXCONN - 80))
readonly IDLE_COUNT
readonly RECORDS=$BENCH_TMP/records.tsv META=$BENCH_TMP/meta.env
: >"$RECORDS"
benchSay "bench: $CPU_COUNT CPUs; servers on $SERVER_CPUS (S = $S), wrk on $WRK_CPUS ($WRK_THREADS threads)"
((IDLE_COUNT == IDLE_WANTED)) ||
    benchSay "bench: descriptor limit $FD_LIMIT: the memory scenario opens $IDLE_COUNT connections, not $IDLE_WANTED"

declare -A PORT=([ours]=$PORT_OURS [nginx]=$PORT_NGINX [haproxy]=$PORT_HAPROXY [limit]=$PORT_LIMIT)
declare -A PID=() PIDS=() CPUS_OF=()

benchWriteNginxConf "$BENCH_TMP/nginx" "$PORT_NGINX" "$S" "$NGINX_MAXCONN"
benchWriteHaproxyConf "$BENCH_TMP/haproxy.cfg" "$PORT_HAPROXY" "$S" "$HAPROXY_MAXCONN"

# startTarget NAME [CPU_LIST] starts NAME pinned to CPU_LIST (default: the server CPUs).
startTarget() {
    local name=$1 cpus=${2:-$SERVER_CPUS} log=$BENCH_TMP/$1.log
    case $name in
    ours) benchSpawn "$log" taskset -c "$cpus" "${OURS_ARGV[@]}" ;;
    limit) benchSpawn "$log" taskset -c "$cpus" "$LIMIT_BIN" "$PORT_LIMIT" ;;
    nginx)
        benchSpawn "$log" taskset -c "$cpus" nginx -p "$BENCH_TMP/nginx" -c "$BENCH_TMP/nginx/nginx.conf" \
            -e "$BENCH_TMP/nginx/error.log"
        ;;
    haproxy) benchSpawn "$log" taskset -c "$cpus" haproxy -db -f "$BENCH_TMP/haproxy.cfg" ;;
    esac
    PID[$name]=$SPAWNED
    CPUS_OF[$name]=$cpus
    benchWaitListening "${PORT[$name]}" "$SPAWNED" "$name" "$log"
    PIDS[$name]=$SPAWNED
    if [[ $name == nginx ]]; then
        # The master listens before it forks; its workers do the serving and hold the memory.
        local i workers=""
        for ((i = 0; i < 100; i++)); do
            workers=$(benchChildren "$SPAWNED" | tr '\n' ' ')
            [[ $(wc -w <<<"$workers") -ge $S ]] && break
            sleep 0.05
        done
        [[ $(wc -w <<<"$workers") -ge $S ]] || benchDie "nginx started no $S workers: $(tail -n 5 "$log")"
        PIDS[$name]="$SPAWNED $workers"
    fi
}

stopTarget() {
    [[ -n ${PID[$1]:-} ]] || return 0
    benchStop "${PID[$1]}"
    unset "PID[$1]" "PIDS[$1]"
}

restartTarget() {
    stopTarget "$1"
    startTarget "$@"
}

# rotated ROUND: the targets in the order of that round, so none always runs first or last.
rotated() {
    local by=$((($1 - 1) % ${#TARGETS[@]}))
    echo "${TARGETS[@]:by}" "${TARGETS[@]:0:by}"
}

cpuCount() { tr ',' '\n' <<<"$1" | wc -l; }

# measure SCENARIO NAME ROUND CONNECTIONS SCRIPT [WRK OPTION...] runs wrk against NAME and sets
# CPU_USE (share of the server's CPUs that the server used), and STEAL_PCT and BUSY_PCT (those
# CPUs' time stolen, and spent on anything at all). CPU_USE well below BUSY_PCT means other work
# shared the server's CPUs; both low means the load did not fill the server.
measure() {
    local scenario=$1 name=$2 round=$3 conns=$4 script=$5
    shift 5
    local -a pids cpus
    read -r -a pids <<<"${PIDS[$name]}"
    read -r -a cpus <<<"$(tr ',' ' ' <<<"${CPUS_OF[$name]}")"
    local ticks0 stat0 t0 ticks1 stat1 t1
    ticks0=$(benchCpuTicks "${pids[@]}")
    stat0=$(benchCpuStat "${cpus[@]}")
    t0=$(benchNowNs)
    benchWrk "${PORT[$name]}" "$conns" "$SECONDS_PER_RUN" "$script" "$@"
    t1=$(benchNowNs)
    ticks1=$(benchCpuTicks "${pids[@]}")
    stat1=$(benchCpuStat "${cpus[@]}")
    benchAlive "${PID[$name]}" || benchDie "$name died during $scenario: $(tail -n 5 "$BENCH_TMP/$name.log")"
    CPU_USE=$(awk -v t=$((ticks1 - ticks0)) -v hz="$CLK_TCK" -v ns=$((t1 - t0)) -v n=${#cpus[@]} \
        'BEGIN {printf "%.3f", (t / hz) / (ns / 1e9 * n)}')
    read -r STEAL_PCT BUSY_PCT <<<"$(benchCpuShares "$stat0" "$stat1")"
}

# record SCENARIO TARGET ROUND METRIC VALUE CPU_USE ERRORS (the CPU shares come from measure)
record() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "${STEAL_PCT:-0}" \
        "${BUSY_PCT:-0}" "$7" >>"$RECORDS"
}

# throughput SCENARIO CONNECTIONS SCRIPT [WRK OPTION...]
throughput() {
    local scenario=$1 conns=$2 script=$3 round name
    shift 3
    for ((round = 1; round <= ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            measure "$scenario" "$name" "$round" "$conns" "$script" "$@"
            record "$scenario" "$name" "$round" rps "$WRK_RPS" "$CPU_USE" "$WRK_ERRORS"
            benchSay "  $scenario round $round $name: $WRK_RPS req/s, server CPU use $CPU_USE (CPUs busy $BUSY_PCT%), errors $WRK_ERRORS"
        done
    done
}

latency() {
    local round name
    for ((round = 1; round <= ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            measure latency "$name" "$round" "$LATENCY_CONNECTIONS" paced.lua
            record latency_p50 "$name" "$round" p50_us "$WRK_P50_US" - "$WRK_ERRORS"
            record latency_p50 "$name" "$round" rate "$WRK_RPS" - 0
            record latency_p99 "$name" "$round" p99_us "$WRK_P99_US" - "$WRK_ERRORS"
            record latency_p99 "$name" "$round" rate "$WRK_RPS" - 0
            benchSay "  latency round $round $name: p50 ${WRK_P50_US}us p99 ${WRK_P99_US}us at $WRK_RPS req/s"
        done
    done
}

# Fresh servers each round: memory a server freed earlier would otherwise be reused unseen.
idleMemory() {
    local round name before after opener log i closed bytes
    for ((round = 1; round <= ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            restartTarget "$name"
            sleep 0.3
            local -a pids
            read -r -a pids <<<"${PIDS[$name]}"
            before=$(benchRssBytes "${pids[@]}")
            log=$BENCH_TMP/idle-$name-$round.log
            benchSpawn "$log" timeout 200 python3 "$BENCH_DIR/idle_conns.py" --port "${PORT[$name]}" \
                --count "$IDLE_COUNT" --timeout 90 --hold 150
            opener=$SPAWNED
            for ((i = 0; i < 1000; i++)); do
                grep -q '^ready ' "$log" && break
                benchAlive "$opener" || benchDie "idle connections to $name failed: $(tail -n 3 "$log")"
                sleep 0.1
            done
            grep -q '^ready ' "$log" || benchDie "idle connections to $name not ready after 100 s"
            sleep 1
            after=$(benchRssBytes "${pids[@]}")
            benchAlive "${PID[$name]}" || benchDie "$name died holding idle connections"
            # The opener is "timeout python3": stopping timeout passes the TERM on to python3.
            benchStop "$opener"
            closed=$(awk '/^closed_by_server / {print $2}' "$log")
            [[ -n $closed ]] || benchDie "idle connection opener for $name did not report: $(tail -n 3 "$log")"
            bytes=$(awk -v a="$after" -v b="$before" -v n="$IDLE_COUNT" 'BEGIN {printf "%.1f", (a - b) / n}')
            STEAL_PCT=0 BUSY_PCT=0 record idle_memory "$name" "$round" bytes_per_conn "$bytes" - "$closed"
            benchSay "  memory round $round $name: RSS $before -> $after bytes, $bytes bytes per idle connection, closed by server $closed"
        done
    done
}

# Four server CPUs need more load than four CPUs of wrk make: both sizes are measured with the
# same wrk of up to eight CPUs beside the first four.
scaling() {
    local round name s cpus order
    local -a plain=("$S" "$SERVER_CPUS" "$WRK_CPUS" "$WRK_THREADS")
    benchPickCpus 4 8
    S=${plain[0]} SERVER_CPUS=${plain[1]}
    SCALING_WRK_CPUS=$WRK_CPUS SCALING_WRK_THREADS=$WRK_THREADS
    benchSay "bench: scaling, 2 vs 4 server CPUs, wrk on $WRK_CPUS ($WRK_THREADS threads)"
    for ((round = 1; round <= ROUNDS; round++)); do
        order="2 4"
        ((round % 2 == 0)) && order="4 2"
        for name in ours limit; do
            for s in $order; do
                cpus=$(IFS=,; echo "${ALL_CPUS[*]:0:s}")
                restartTarget "$name" "$cpus"
                measure scaling "$name" "$round" 64 stats.lua
                record scaling "${name}_s$s" "$round" rps "$WRK_RPS" "$CPU_USE" "$WRK_ERRORS"
                benchSay "  scaling round $round $name S=$s: $WRK_RPS req/s, server CPU use $CPU_USE"
            done
        done
    done
    WRK_CPUS=${plain[2]} WRK_THREADS=${plain[3]}
}

startedAt=$(date -u +%Y-%m-%dT%H:%M:%SZ)
read -r -a serverCpuArray <<<"$(tr ',' ' ' <<<"$SERVER_CPUS")"
benchWarnIfBusy
statAll0=$(benchCpuStat all)
statServer0=$(benchCpuStat "${serverCpuArray[@]}")

for name in "${TARGETS[@]}"; do startTarget "$name"; done
benchCheckExact "$PORT_OURS" ours
benchCheckExact "$PORT_LIMIT" limit
benchCheckPeer "$PORT_NGINX" nginx
benchCheckPeer "$PORT_HAPROXY" haproxy
# The ceiling is only a ceiling if it answers every head, and only those.
timeout 60 python3 "$BENCH_DIR/limit_check.py" "$PORT_LIMIT" >&2 || benchDie "the limit server fails its checks"

benchSay "bench: memory, $IDLE_COUNT idle keep-alive connections"
idleMemory
benchSay "bench: warm-up"
for name in "${TARGETS[@]}"; do benchWrk "${PORT[$name]}" 64 1 stats.lua; done
benchSay "bench: keep-alive, 64 connections"
throughput keepalive_64 64 stats.lua
benchSay "bench: keep-alive, 1000 connections"
throughput keepalive_1000 1000 stats.lua
benchSay "bench: pipelined, 64 connections x 16 requests per write"
throughput pipelined_64x16 64 pipeline.lua
benchSay "bench: a new connection per request, 64 at once"
throughput close_64 64 stats.lua -H "Connection: close"
benchSay "bench: latency at $LATENCY_OFFERED_RPS requests/s offered"
latency
if ((CPU_COUNT >= 8)); then
    scaling
else
    benchSay "bench: scaling check skipped: $CPU_COUNT CPUs (needs 8)"
fi

read -r stealAll _ <<<"$(benchCpuShares "$statAll0" "$(benchCpuStat all)")"
read -r stealServer _ <<<"$(benchCpuShares "$statServer0" "$(benchCpuStat "${serverCpuArray[@]}")")"
{
    echo "ours=$OURS_CMD"
    echo "limit=$LIMIT_BIN"
    echo "cpus=$CPU_COUNT"
    echo "s=$S"
    echo "server_cpus=$SERVER_CPUS"
    echo "wrk_cpus=$WRK_CPUS"
    echo "wrk_threads=$WRK_THREADS"
    echo "scaling_wrk_cpus=${SCALING_WRK_CPUS:-}"
    echo "scaling_wrk_threads=${SCALING_WRK_THREADS:-}"
    echo "seconds=$SECONDS_PER_RUN"
    echo "rounds=$ROUNDS"
    echo "idle_connections=$IDLE_COUNT"
    echo "fd_limit=$FD_LIMIT"
    echo "latency_connections=$LATENCY_CONNECTIONS"
    echo "latency_offered_rps=$LATENCY_OFFERED_RPS"
    echo "latency_method=wrk with bench/paced.lua: each connection waits 5-15 ms after an answer, a closed loop"
    echo "steal_pct_all=$stealAll"
    echo "steal_pct_server=$stealServer"
    echo "busy_before_pct=$BUSY_BEFORE_PCT"
    echo "started=$startedAt"
    echo "finished=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "kernel=$(uname -r)"
    echo "wrk=$(wrk -v 2>&1 | head -n 1 || true)"
    echo "nginx=$(nginx -v 2>&1 || true)"
    echo "haproxy=$(haproxy -v 2>&1 | head -n 1 || true)"
} >"$META"

mkdir -p "$RESULTS_DIR"
cp "$RECORDS" "$RESULTS_DIR/latest.tsv"
cp "$META" "$RESULTS_DIR/latest.env"
timeout 120 python3 "$BENCH_DIR/report.py" "$RECORDS" "$META" "$RESULTS_DIR" "$BENCH_DIR/chart.png" |
    tee "$RESULTS_DIR/latest.txt"
