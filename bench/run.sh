#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The full side-by-side benchmark: our release server, nginx, haproxy, h2o, lighttpd and the two
# limit servers (the least work an HTTP server can do, with epoll and with io_uring), all
# answering GET /health the same way, measured in one run inside a network namespace of its
# own, with bench/load as the client. Builds nothing: `make bench` built the release tools.
#
# Scenarios (every target in every round, targets interleaved, the order rotating per round):
#   memory      resident memory one second after start (on all CPUs, and on the S server
#               CPUs), and per idle keep-alive connection (all serving processes of a server;
#               fresh servers each round)
#   1-4         requests/s: keep-alive 64 and 1000 connections, 64 pipelined x 16 per write,
#               a new connection per request ("Connection: close"), 64 at once
#   5           latency under load: open loop (a fixed send schedule per connection, latency
#               from the scheduled send time) at 25, 50, 75 and 90 % of nginx's keep-alive
#               throughput in this run; p50, p99, p99.9
#   scaling     keep-alive 64, ours and the limit servers on 2 vs 4 CPUs (8 CPUs or more)
# "The limit" in the tables is, round by round, the better of the two limit servers. Each
# throughput row carries the server's CPU use (its CPU time over wall time and its CPUs);
# below 90 % the load or the kernel held it back, and the table marks the round.
# Before measuring, it checks every answer, the limit servers with bench/limit/check.py and the
# load generator with bench/load/check.py.
# Prints the tables, writes bench/results/latest.{json,png,txt} and latency.png (and the raw
# latest.{tsv,env}) and copies the charts to bench/chart.png and bench/latency.png.
#
# Environment:
#   HEALTHD_BENCH_OURS             command that starts "ours" on port 8080 (default build-bench/server)
#   HEALTHD_BENCH_LIMIT            epoll limit server (default build-bench/limit_server)
#   HEALTHD_BENCH_LIMIT_URING      io_uring limit server (default build-bench/limit_server_uring)
#   HEALTHD_BENCH_LOAD             load generator (default build-bench/load)
#   HEALTHD_BENCH_SECONDS          length of one throughput run (default 3)
#   HEALTHD_BENCH_LATENCY_SECONDS  length of one latency point, after 0.3 s of warm-up (default 4;
#                                  in a shorter window one stall of the machine moves the p99)
#   HEALTHD_BENCH_ROUNDS           rounds of each throughput scenario (default 5: with three, one
#                                  round that a stall of the machine slowed could decide a median)
#   HEALTHD_BENCH_MEMORY_ROUNDS    rounds of each memory figure (default 3; they barely move)
#   HEALTHD_BENCH_LATENCY_ROUNDS   rounds of the latency sweep (default 5: one stall of the machine
#                                  makes a point's p99 in a round, and a median of three lets one
#                                  such round of two servers decide their ratio)
#   HEALTHD_BENCH_SCENARIOS        the scenarios to run, a list of memory, keepalive_64, latency,
#                                  keepalive_1000, pipelined, close and scaling (default: all);
#                                  startup is the first half of memory alone (on all CPUs).
#                                  latency needs nginx's keep-alive 64 figure, so it runs that too.
#                                  A partial run writes bench/results/ but leaves the charts alone.
#   HEALTHD_BENCH_TARGETS          the targets to run, a list out of ours, nginx, haproxy, h2o,
#                                  lighttpd, limit_epoll, limit_uring (default: all there are)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly SECONDS_PER_RUN=${HEALTHD_BENCH_SECONDS:-3}
readonly LATENCY_SECONDS=${HEALTHD_BENCH_LATENCY_SECONDS:-4}
readonly ROUNDS=${HEALTHD_BENCH_ROUNDS:-5}
readonly MEMORY_ROUNDS=${HEALTHD_BENCH_MEMORY_ROUNDS:-3}
readonly LATENCY_ROUNDS=${HEALTHD_BENCH_LATENCY_ROUNDS:-5}
readonly OURS_CMD=${HEALTHD_BENCH_OURS:-$ROOT_DIR/build-bench/server}
readonly LIMIT_EPOLL_BIN=${HEALTHD_BENCH_LIMIT:-$ROOT_DIR/build-bench/limit_server}
readonly LIMIT_URING_BIN=${HEALTHD_BENCH_LIMIT_URING:-$ROOT_DIR/build-bench/limit_server_uring}
readonly RESULTS_DIR=$BENCH_DIR/results
readonly LATENCY_CONNECTIONS=64
readonly LATENCY_POINTS=(25 50 75 90)
readonly LATENCY_WARMUP=0.3
readonly LATENCY_DRAIN=1
readonly IDLE_WANTED=10000
readonly ALL_SCENARIOS="memory keepalive_64 latency keepalive_1000 pipelined close scaling"
SCENARIO_LIST=$(tr ',' ' ' <<<"${HEALTHD_BENCH_SCENARIOS:-$ALL_SCENARIOS}")
TARGET_LIST=$(tr ',' ' ' <<<"${HEALTHD_BENCH_TARGETS:-}")

cd "$ROOT_DIR"
benchRequireRoot
read -r -a OURS_ARGV <<<"$OURS_CMD"
[[ -x ${OURS_ARGV[0]} ]] || benchDie "${OURS_ARGV[0]} is missing: run 'make bench' (or 'make bench-tools') first"
[[ -x $LIMIT_EPOLL_BIN ]] || benchDie "$LIMIT_EPOLL_BIN is missing: run 'make bench' first"
[[ -x $LOAD_BIN ]] || benchDie "$LOAD_BIN is missing: run 'make bench' first"
[[ $SECONDS_PER_RUN =~ ^[1-9][0-9]?$ ]] || benchDie "HEALTHD_BENCH_SECONDS must be 1..99"
[[ $LATENCY_SECONDS =~ ^[1-9][0-9]?$ ]] || benchDie "HEALTHD_BENCH_LATENCY_SECONDS must be 1..99"
[[ $ROUNDS =~ ^[1-9]$ ]] || benchDie "HEALTHD_BENCH_ROUNDS must be 1..9"
[[ $MEMORY_ROUNDS =~ ^[1-9]$ ]] || benchDie "HEALTHD_BENCH_MEMORY_ROUNDS must be 1..9"
[[ $LATENCY_ROUNDS =~ ^[1-9]$ ]] || benchDie "HEALTHD_BENCH_LATENCY_ROUNDS must be 1..9"
for wanted in $SCENARIO_LIST; do
    [[ " $ALL_SCENARIOS startup " == *" $wanted "* ]] || benchDie "unknown scenario '$wanted' (known: $ALL_SCENARIOS)"
done
[[ " $SCENARIO_LIST " != *" latency "* ]] || SCENARIO_LIST+=" keepalive_64"
readonly SCENARIO_LIST TARGET_LIST
FULL_RUN=1
for wanted in $ALL_SCENARIOS; do [[ " $SCENARIO_LIST " == *" $wanted "* ]] || FULL_RUN=0; done
[[ -z $TARGET_LIST ]] || FULL_RUN=0
readonly FULL_RUN
# wanted SCENARIO: true when this run measures SCENARIO.
wanted() { [[ " $SCENARIO_LIST " == *" $1 "* ]]; }
benchInstallMissing nginx:nginx-light haproxy:haproxy gnuplot:gnuplot-nox python3:python3 \
    taskset:util-linux setpriv:util-linux unshare:util-linux ip:iproute2
benchInstallOptional h2o:h2o lighttpd:lighttpd
# A bound on the whole run: a full one takes about 23 minutes.
benchEnterNetns 2700 "$BENCH_DIR/run.sh" "$@"

benchTraps
benchMakeTemp
benchRaiseFdLimit
benchPickCpus
CLK_TCK=$(getconf CLK_TCK)
readonly CLK_TCK
# haproxy reserves two descriptors per connection it accepts (one for a server side), and a few
# per thread. The peers size tables by their connection limit, so it stays near what the
# scenarios need.
readonly PEER_MAXCONN_CAP=32768
HAPROXY_MAXCONN=$(((FD_LIMIT - 200) / 2))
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
benchSay "bench: $CPU_COUNT CPUs; servers on $SERVER_CPUS (S = $S), load on $LOAD_CPUS ($LOAD_THREADS threads)"
((IDLE_COUNT == IDLE_WANTED)) ||
    benchSay "bench: descriptor limit $FD_LIMIT: the memory scenario opens $IDLE_COUNT connections, not $IDLE_WANTED"

declare -A PORT=([ours]=$PORT_OURS [nginx]=$PORT_NGINX [haproxy]=$PORT_HAPROXY [h2o]=$PORT_H2O
    [lighttpd]=$PORT_LIGHTTPD [limit_epoll]=$PORT_LIMIT_EPOLL [limit_uring]=$PORT_LIMIT_URING)
declare -A PID=() PIDS=() CPUS_OF=()
# The targets that run, in this order; a peer that is missing or does not start is skipped
# with a note.
TARGETS=(ours nginx haproxy)
SKIPPED=()
command -v h2o >/dev/null 2>&1 && TARGETS+=(h2o) || SKIPPED+=("h2o: not installed")
command -v lighttpd >/dev/null 2>&1 && TARGETS+=(lighttpd) || SKIPPED+=("lighttpd: not installed")
TARGETS+=(limit_epoll)
[[ -x $LIMIT_URING_BIN ]] && TARGETS+=(limit_uring) || SKIPPED+=("limit_uring: not built (no liburing)")
if [[ -n $TARGET_LIST ]]; then
    picked=()
    for name in "${TARGETS[@]}"; do [[ " $TARGET_LIST " == *" $name "* ]] && picked+=("$name"); done
    for name in $TARGET_LIST; do
        [[ -n ${PORT[$name]:-} ]] || benchDie "unknown target '$name'"
    done
    ((${#picked[@]} > 0)) || benchDie "none of the targets '$TARGET_LIST' can run"
    TARGETS=("${picked[@]}")
    if wanted latency && [[ " ${TARGETS[*]} " != *" nginx "* ]]; then
        benchDie "the latency scenario offers shares of nginx's throughput: nginx must be among the targets"
    fi
fi

LIGHTTPD_MAXCONN=$(((FD_LIMIT - 100) / 2))
((LIGHTTPD_MAXCONN <= PEER_MAXCONN_CAP)) || LIGHTTPD_MAXCONN=$PEER_MAXCONN_CAP
readonly LIGHTTPD_MAXCONN

# peerConfigs WORKERS prints the folder with the peers' configurations for that many workers
# (threads or processes), writing them on first use.
peerConfigs() {
    local dir=$BENCH_TMP/w$1
    if [[ ! -d $dir ]]; then
        mkdir -p "$dir"
        benchWriteNginxConf "$dir/nginx" "$PORT_NGINX" "$1" "$NGINX_MAXCONN"
        benchWriteHaproxyConf "$dir/haproxy.cfg" "$PORT_HAPROXY" "$1" "$HAPROXY_MAXCONN"
        benchWriteH2oConf "$dir/h2o" "$PORT_H2O" "$1" "$NGINX_MAXCONN"
        benchWriteLighttpdConf "$dir/lighttpd" "$PORT_LIGHTTPD" "$1" "$LIGHTTPD_MAXCONN"
    fi
    echo "$dir"
}

# listening PORT PID: true once PORT accepts (up to 10 s), false if PID exits or it never does.
listening() {
    local port=$1 pid=$2 i
    for ((i = 0; i < 200; i++)); do
        benchAlive "$pid" || return 1
        if timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    return 1
}

# startTarget NAME [CPU_LIST] starts NAME pinned to CPU_LIST (default: the server CPUs), the
# peers with one worker per CPU there; returns 1 (with the process stopped) if it does not come
# up. Servers and load run at a raised priority (BENCH_NICE), so that other work on a shared
# machine takes their CPUs less often.
startTarget() {
    local name=$1 cpus=${2:-$SERVER_CPUS} log=$BENCH_TMP/$1.log conf
    conf=$(peerConfigs "$(cpuCount "$cpus")")
    case $name in
    ours) benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" "${OURS_ARGV[@]}" ;;
    limit_epoll) benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" "$LIMIT_EPOLL_BIN" "$PORT_LIMIT_EPOLL" ;;
    limit_uring) benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" "$LIMIT_URING_BIN" "$PORT_LIMIT_URING" ;;
    nginx)
        benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" nginx -p "$conf/nginx" -c "$conf/nginx/nginx.conf" \
            -e "$conf/nginx/error.log"
        ;;
    haproxy) benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" haproxy -db -f "$conf/haproxy.cfg" ;;
    h2o) benchSpawn "$log" "${BENCH_NICE[@]}" taskset -c "$cpus" h2o -c "$conf/h2o/h2o.conf" ;;
    # lighttpd's master ends its workers by signalling its whole process group: a session of its
    # own keeps this script out of it.
    lighttpd) benchSpawn "$log" setsid "${BENCH_NICE[@]}" taskset -c "$cpus" lighttpd -D -f "$conf/lighttpd/lighttpd.conf" ;;
    esac
    PID[$name]=$SPAWNED
    CPUS_OF[$name]=$cpus
    if ! listening "${PORT[$name]}" "$SPAWNED"; then
        benchSay "bench: $name did not start: $(tail -n 5 "$log" | tr '\n' ' ')"
        stopTarget "$name"
        return 1
    fi
    PIDS[$name]=$SPAWNED
    if [[ $name == nginx || $name == lighttpd ]]; then
        # The master listens before it forks; its workers do the serving and hold the memory.
        local i workers=""
        for ((i = 0; i < 100; i++)); do
            workers=$(benchChildren "$SPAWNED" | tr '\n' ' ')
            [[ $(wc -w <<<"$workers") -ge $(cpuCount "$cpus") ]] && break
            sleep 0.05
        done
        [[ $(wc -w <<<"$workers") -ge $(cpuCount "$cpus") ]] ||
            benchDie "$name started no $(cpuCount "$cpus") workers: $(tail -n 5 "$log")"
        PIDS[$name]="$SPAWNED $workers"
    fi
    # h2o's one child is its crash reporter (a script that waits for a crash): not serving, not
    # counted.
    return 0
}

stopTarget() {
    [[ -n ${PID[$1]:-} ]] || return 0
    benchStop "${PID[$1]}"
    unset "PID[$1]" "PIDS[$1]"
}

restartTarget() {
    stopTarget "$1"
    startTarget "$@" || benchDie "$1 did not start again"
}

# rotated ROUND: the targets in the order of that round, so none always runs first or last.
rotated() {
    local by=$((($1 - 1) % ${#TARGETS[@]}))
    echo "${TARGETS[@]:by}" "${TARGETS[@]:0:by}"
}

cpuCount() { tr ',' '\n' <<<"$1" | wc -l; }

# measure SCENARIO NAME MODE CONNECTIONS SECONDS [LOAD OPTION...] runs the load against NAME and
# sets CPU_USE (share of the server's CPUs that the server used), and STEAL_PCT and BUSY_PCT
# (those CPUs' time stolen, and spent on anything at all). CPU_USE well below BUSY_PCT means
# other work shared the server's CPUs (other processes, or kernel threads doing network work
# for it); both low means the load did not fill the server.
measure() {
    local scenario=$1 name=$2 mode=$3 conns=$4 secs=$5
    shift 5
    local -a pids cpus
    read -r -a pids <<<"${PIDS[$name]}"
    read -r -a cpus <<<"$(tr ',' ' ' <<<"${CPUS_OF[$name]}")"
    local ticks0 stat0 t0 ticks1 stat1 t1
    ticks0=$(benchCpuTicks "${pids[@]}")
    stat0=$(benchCpuStat "${cpus[@]}")
    t0=$(benchNowNs)
    benchLoad "${PORT[$name]}" "$mode" "$conns" "$secs" "$@"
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

# throughput SCENARIO MODE CONNECTIONS [LOAD OPTION...]
throughput() {
    local scenario=$1 mode=$2 conns=$3 round name
    shift 3
    for ((round = 1; round <= ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            measure "$scenario" "$name" "$mode" "$conns" "$SECONDS_PER_RUN" "$@"
            record "$scenario" "$name" "$round" rps "$LOAD_RPS" "$CPU_USE" "$LOAD_FAILURES"
            record "$scenario" "$name" "$round" load_cpu "$(benchField load_cpu_use "$LOAD_LINE")" - 0
            benchSay "  $scenario round $round $name: $LOAD_RPS req/s, server CPU use $CPU_USE (CPUs busy $BUSY_PCT%)," \
                "load CPU use $(benchField load_cpu_use "$LOAD_LINE"), failures $LOAD_FAILURES"
        done
    done
}

# The offered loads are shares of nginx's keep-alive throughput on 64 connections in this run.
latencySweep() {
    local saturation round name pct rate
    saturation=$(benchMedian $(awk -F'\t' '$1 == "keepalive_64" && $2 == "nginx" && $4 == "rps" {print $5}' "$RECORDS"))
    NGINX_SATURATION=$saturation
    benchSay "bench: latency, open loop on $LATENCY_CONNECTIONS connections; nginx's saturation $saturation req/s"
    for ((round = 1; round <= LATENCY_ROUNDS; round++)); do
        for pct in "${LATENCY_POINTS[@]}"; do
            rate=$(awk -v s="$saturation" -v p="$pct" 'BEGIN {printf "%.0f", s * p / 100}')
            for name in $(rotated "$round"); do
                measure "latency_$pct" "$name" open "$LATENCY_CONNECTIONS" "$LATENCY_SECONDS" --rate "$rate" \
                    --warmup "$LATENCY_WARMUP" --drain "$LATENCY_DRAIN"
                local metric
                for metric in p50_us p999_us lag_p99_us; do
                    record "latency_$pct" "$name" "$round" "$metric" "$(benchField "$metric" "$LOAD_LINE")" - 0
                done
                record "latency_$pct" "$name" "$round" p99_us "$(benchField p99_us "$LOAD_LINE")" - "$LOAD_FAILURES"
                record "latency_$pct" "$name" "$round" offered "$rate" - 0
                record "latency_$pct" "$name" "$round" rate "$LOAD_RPS" "$CPU_USE" 0
                benchSay "  latency $pct% round $round $name: p50 $(benchField p50_us "$LOAD_LINE")us" \
                    "p99 $(benchField p99_us "$LOAD_LINE")us p99.9 $(benchField p999_us "$LOAD_LINE")us" \
                    "at $LOAD_RPS of $rate req/s, server CPU use $CPU_USE"
            done
        done
    done
}

# Resident memory one second after start with every CPU of the machine in the server's mask
# (and the peers configured with one worker per CPU), as a server starts when nothing pins it.
startupMemoryAllCpus() {
    local round name all
    all=$(IFS=,; echo "${ALL_CPUS[*]}")
    for ((round = 1; round <= MEMORY_ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            restartTarget "$name" "$all"
            sleep 1
            local -a pids
            read -r -a pids <<<"${PIDS[$name]}"
            STEAL_PCT=0 BUSY_PCT=0 record startup_rss_all "$name" "$round" bytes "$(benchRssBytes "${pids[@]}")" - 0
            benchSay "  memory round $round $name on $CPU_COUNT CPUs: RSS 1 s after start $(benchRssBytes "${pids[@]}") bytes"
            stopTarget "$name"
        done
    done
}

# Fresh servers each round: memory a server freed earlier would otherwise be reused unseen.
idleMemory() {
    local round name before after opener log i closed bytes
    for ((round = 1; round <= MEMORY_ROUNDS; round++)); do
        for name in $(rotated "$round"); do
            restartTarget "$name"
            sleep 1
            local -a pids
            read -r -a pids <<<"${PIDS[$name]}"
            before=$(benchRssBytes "${pids[@]}")
            STEAL_PCT=0 BUSY_PCT=0 record startup_rss "$name" "$round" bytes "$before" - 0
            log=$BENCH_TMP/idle-$name-$round.log
            : >"$log"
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
            benchSay "  memory round $round $name: RSS 1 s after start $before bytes, $after with the idle" \
                "connections, $bytes bytes per idle connection, closed by server $closed"
        done
    done
}

# Four server CPUs need more load than four CPUs of load make: both sizes are measured with the
# same load generator on up to eight CPUs beside the first four.
scaling() {
    local round name s cpus order
    local -a plain=("$S" "$SERVER_CPUS" "$LOAD_CPUS" "$LOAD_THREADS")
    local -a names=(ours limit_epoll)
    [[ " ${TARGETS[*]} " == *" limit_uring "* ]] && names+=(limit_uring)
    benchPickCpus 4 8
    S=${plain[0]} SERVER_CPUS=${plain[1]}
    SCALING_LOAD_CPUS=$LOAD_CPUS SCALING_LOAD_THREADS=$LOAD_THREADS
    benchSay "bench: scaling, 2 vs 4 server CPUs, load on $LOAD_CPUS ($LOAD_THREADS threads)"
    for ((round = 1; round <= ROUNDS; round++)); do
        order="2 4"
        ((round % 2 == 0)) && order="4 2"
        for name in "${names[@]}"; do
            for s in $order; do
                cpus=$(IFS=,; echo "${ALL_CPUS[*]:0:s}")
                restartTarget "$name" "$cpus"
                measure scaling "$name" keepalive 64 "$SECONDS_PER_RUN"
                record scaling "${name}_s$s" "$round" rps "$LOAD_RPS" "$CPU_USE" "$LOAD_FAILURES"
                benchSay "  scaling round $round $name S=$s: $LOAD_RPS req/s, server CPU use $CPU_USE"
            done
        done
    done
    LOAD_CPUS=${plain[2]} LOAD_THREADS=${plain[3]}
}

startedAt=$(date -u +%Y-%m-%dT%H:%M:%SZ)
startedNs=$(benchNowNs)
read -r -a serverCpuArray <<<"$(tr ',' ' ' <<<"$SERVER_CPUS")"
benchWarnIfBusy
statAll0=$(benchCpuStat all)
statServer0=$(benchCpuStat "${serverCpuArray[@]}")

running=()
for name in "${TARGETS[@]}"; do
    if startTarget "$name"; then
        running+=("$name")
    else
        case $name in
        h2o | lighttpd | limit_uring) SKIPPED+=("$name: did not start (see above)") ;;
        *) benchDie "$name does not start" ;;
        esac
    fi
done
TARGETS=("${running[@]}")
for name in "${TARGETS[@]}"; do
    case $name in
    ours | limit_*) benchCheckExact "${PORT[$name]}" "$name" ;;
    *) benchCheckPeer "${PORT[$name]}" "$name" ;;
    esac
done
# The client counts only whole, good answers, and open-loop latency from the schedule.
timeout 120 python3 "$BENCH_DIR/load/check.py" "$LOAD_BIN" >&2 || benchDie "the load generator fails its checks"
# A ceiling is only a ceiling if it answers every head, and only those.
for name in limit_epoll limit_uring; do
    [[ -n ${PID[$name]:-} ]] || continue
    timeout 60 python3 "$BENCH_DIR/limit/check.py" "${PORT[$name]}" >&2 || benchDie "$name fails its checks"
done
((${#SKIPPED[@]} == 0)) || benchSay "bench: skipped: $(IFS=';'; echo "${SKIPPED[*]}")"

if wanted memory || wanted startup; then
    benchSay "bench: memory, 1 s after start on all $CPU_COUNT CPUs"
    startupMemoryAllCpus
fi
if wanted memory; then
    benchSay "bench: memory, 1 s after start on the server CPUs and with $IDLE_COUNT idle keep-alive connections"
    idleMemory
fi
# The start-up figure on all CPUs ends with every target stopped; the rest wants them running.
for name in "${TARGETS[@]}"; do [[ -n ${PID[$name]:-} ]] || restartTarget "$name"; done
benchSay "bench: warm-up"
for name in "${TARGETS[@]}"; do benchLoad "${PORT[$name]}" keepalive 64 1; done
if wanted keepalive_64; then
    benchSay "bench: keep-alive, 64 connections"
    throughput keepalive_64 keepalive 64
fi
# Before the connection-per-request scenario: the kernel spends the minute after it expiring the
# sockets it left in TIME_WAIT, which would stall the latency points.
NGINX_SATURATION=""
wanted latency && latencySweep
if wanted keepalive_1000; then
    benchSay "bench: keep-alive, 1000 connections"
    throughput keepalive_1000 keepalive 1000
fi
if wanted pipelined; then
    benchSay "bench: pipelined, 64 connections x 16 requests per write"
    throughput pipelined_64x16 pipelined 64 --depth 16
fi
if wanted close; then
    benchSay "bench: a new connection per request, 64 at once"
    throughput close_64 close 64
fi
if ! wanted scaling; then
    :
elif ((CPU_COUNT >= 8)); then
    scaling
else
    benchSay "bench: scaling check skipped: $CPU_COUNT CPUs (needs 8)"
fi

read -r stealAll _ <<<"$(benchCpuShares "$statAll0" "$(benchCpuStat all)")"
read -r stealServer _ <<<"$(benchCpuShares "$statServer0" "$(benchCpuStat "${serverCpuArray[@]}")")"
{
    echo "ours=$OURS_CMD"
    echo "targets=${TARGETS[*]}"
    echo "skipped=$(IFS=';'; echo "${SKIPPED[*]}")"
    echo "cpus=$CPU_COUNT"
    echo "s=$S"
    echo "server_cpus=$SERVER_CPUS"
    echo "load_cpus=$LOAD_CPUS"
    echo "load_threads=$LOAD_THREADS"
    echo "scaling_load_cpus=${SCALING_LOAD_CPUS:-}"
    echo "scaling_load_threads=${SCALING_LOAD_THREADS:-}"
    echo "seconds=$SECONDS_PER_RUN"
    echo "latency_seconds=$LATENCY_SECONDS"
    echo "latency_rounds=$LATENCY_ROUNDS"
    echo "rounds=$ROUNDS"
    echo "memory_rounds=$MEMORY_ROUNDS"
    echo "scenarios=$SCENARIO_LIST"
    echo "idle_connections=$IDLE_COUNT"
    echo "fd_limit=$FD_LIMIT"
    echo "latency_connections=$LATENCY_CONNECTIONS"
    echo "latency_points=${LATENCY_POINTS[*]}"
    echo "nginx_saturation_rps=$NGINX_SATURATION"
    echo "latency_method=bench/load open loop: each connection sends on a fixed schedule (rate / connections," \
        "evenly staggered), latency from the scheduled send time; ${LATENCY_WARMUP} s warm-up not counted"
    echo "steal_pct_all=$stealAll"
    echo "steal_pct_server=$stealServer"
    echo "busy_before_pct=$BUSY_BEFORE_PCT"
    echo "started=$startedAt"
    echo "finished=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "duration_s=$((($(benchNowNs) - startedNs) / 1000000000))"
    echo "kernel=$(uname -r)"
    echo "nginx=$(nginx -v 2>&1 || true)"
    echo "haproxy=$(haproxy -v 2>&1 | head -n 1 || true)"
    echo "h2o=$(h2o -v 2>&1 | head -n 1 || true)"
    echo "lighttpd=$(lighttpd -v 2>&1 | head -n 1 || true)"
} >"$META"

mkdir -p "$RESULTS_DIR"
cp "$RECORDS" "$RESULTS_DIR/latest.tsv"
cp "$META" "$RESULTS_DIR/latest.env"
# Only a full run redraws the charts kept in the repository.
chartDir=()
((FULL_RUN == 0)) || chartDir=("$BENCH_DIR")
timeout 120 python3 "$BENCH_DIR/report.py" "$RECORDS" "$META" "$RESULTS_DIR" "${chartDir[@]}" |
    tee "$RESULTS_DIR/latest.txt"
