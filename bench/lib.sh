# SPDX-License-Identifier: Apache-2.0
# Shared by bench/quick.sh and bench/run.sh; sourced, never run on its own.
#
# Everything here runs as root inside a network namespace that the calling script made for
# itself, so the servers and the load only ever see that namespace's loopback. Every process is
# started through benchSpawn and ended through benchStop by its pid.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(dirname "$BENCH_DIR")
export PATH="$PATH:/usr/sbin:/sbin"

# The ports of the targets; ours is fixed by the program itself.
readonly PORT_OURS=8080 PORT_NGINX=8081 PORT_LIMIT_EPOLL=8082 PORT_HAPROXY=8083 PORT_LIMIT_URING=8084 \
    PORT_H2O=8085 PORT_LIGHTTPD=8086
# "Sun, 06 Nov 1994 08:49:37 GMT"
readonly IMF_FIXDATE_RE='(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT'

BENCH_PIDS=()
BENCH_TMP=""
LOAD_BIN=${HEALTHD_BENCH_LOAD:-$ROOT_DIR/build-bench/load}
# Servers and load run before other work on their CPUs (the scripts run as root).
BENCH_NICE=(nice -n -10)

benchSay() { printf '%s\n' "$*" >&2; }
benchDie() {
    printf 'bench: error: %s\n' "$*" >&2
    exit 1
}

benchRequireRoot() {
    [[ $(id -u) == 0 ]] || benchDie "run as root: the benchmark makes a network namespace and may install packages"
}

# benchInstallMissing COMMAND:PACKAGE... installs the packages whose command is missing.
benchInstallMissing() {
    benchInstall required "$@"
}

# benchInstallOptional COMMAND:PACKAGE... tries the same for peers the benchmark can do
# without; what is still missing afterwards is only reported.
benchInstallOptional() {
    benchInstall optional "$@"
}

benchInstall() {
    local need=$1 pair missing=()
    shift
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
    done
    ((${#missing[@]} > 0)) || return 0
    benchSay "bench: installing ${missing[*]}"
    # Without a policy, installing a web server would also start it system-wide. A policy that
    # is there already (as in containers) is left as it is.
    local policy=/usr/sbin/policy-rc.d madePolicy=0 rc=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        madePolicy=1
    fi
    timeout 300 apt-get update -qq || rc=$?
    if ((rc == 0)); then
        DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" || rc=$?
    fi
    ((madePolicy == 0)) || rm -f "$policy"
    if [[ $need == optional ]]; then
        ((rc == 0)) || benchSay "bench: apt-get could not install ${missing[*]} (exit $rc)"
        return 0
    fi
    ((rc == 0)) || benchDie "apt-get could not install ${missing[*]} (exit $rc)"
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || benchDie "${pair%%:*} still missing after installing ${pair#*:}"
    done
}

# benchEnterNetns SECONDS SCRIPT ARGS... re-runs SCRIPT in a network namespace of its own,
# bounded to SECONDS; it returns only in the re-run copy.
benchEnterNetns() {
    local limit=$1 script=$2 here
    shift 2
    here=$(readlink /proc/self/ns/net)
    if [[ -z ${HEALTHD_BENCH_OUTER_NETNS:-} ]]; then
        # --foreground keeps the run in the terminal's process group, so that Ctrl-C reaches it.
        exec timeout --foreground --kill-after=20 "$limit" unshare --net -- \
            env HEALTHD_BENCH_OUTER_NETNS="$here" bash "$script" "$@"
    fi
    [[ $here != "$HEALTHD_BENCH_OUTER_NETNS" ]] || benchDie "not inside a network namespace of our own"
    ip link set lo up
    # The namespace's own port range: many short connections, none below our listening ports.
    sysctl -q -w net.ipv4.ip_local_port_range="10000 65000"
}

# Raises the descriptor limit as far as this machine lets root go; sets FD_LIMIT.
benchRaiseFdLimit() {
    ulimit -Hn 1048576 2>/dev/null || ulimit -Hn 65536 2>/dev/null || true
    ulimit -Sn "$(ulimit -Hn)"
    FD_LIMIT=$(ulimit -Sn)
}

benchMakeTemp() {
    BENCH_TMP=$(mktemp -d /tmp/healthd-bench.XXXXXX)
    # nginx's workers run as an unprivileged user and must reach their prefix.
    chmod 755 "$BENCH_TMP"
}

# benchExpandCpuList "0-2,5" prints "0 1 2 5".
benchExpandCpuList() {
    local part parts range out=()
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
            read -r -a range <<<"$(seq -s ' ' "${part%-*}" "${part#*-}")"
            out+=("${range[@]}")
        else
            out+=("$part")
        fi
    done
    echo "${out[*]}"
}

# benchPickCpus [S [MAX_LOAD]] sets ALL_CPUS (array), CPU_COUNT, S, SERVER_CPUS, LOAD_CPUS and
# LOAD_THREADS. Servers take the first S allowed CPUs, the load generator up to MAX_LOAD (default
# eight) of the last ones, avoiding the SMT siblings of the server CPUs where the machine has
# enough CPUs. Four load CPUs per server CPU keep the generator from being the bound.
benchPickCpus() {
    read -r -a ALL_CPUS <<<"$(benchExpandCpuList "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
    CPU_COUNT=${#ALL_CPUS[@]}
    ((CPU_COUNT >= 2)) || benchDie "need at least 2 CPUs (one for the servers, one for the load); have $CPU_COUNT"
    if [[ -n ${1:-} ]]; then
        S=$1
    elif ((CPU_COUNT <= 4)); then
        S=1
    else
        S=2
    fi
    local server=("${ALL_CPUS[@]:0:S}") cpu sib busy=" "
    for cpu in "${server[@]}"; do
        busy+="$cpu "
        local sibFile=/sys/devices/system/cpu/cpu$cpu/topology/thread_siblings_list
        if [[ -r $sibFile ]]; then
            read -r sib <"$sibFile"
            for sib in $(benchExpandCpuList "$sib"); do busy+="s$sib "; done
        fi
    done
    local free=() apart=()
    for cpu in "${ALL_CPUS[@]:S}"; do
        [[ $busy == *" $cpu "* ]] && continue
        free+=("$cpu")
        [[ $busy == *" s$cpu "* ]] || apart+=("$cpu")
    done
    ((${#apart[@]} > 0)) && free=("${apart[@]}")
    ((${#free[@]} > 0)) || benchDie "no CPU left for the load generator"
    local w=${#free[@]}
    local maxLoad=${2:-8}
    ((w > maxLoad)) && w=$maxLoad
    local load=("${free[@]: -w}")
    SERVER_CPUS=$(IFS=,; echo "${server[*]}")
    LOAD_CPUS=$(IFS=,; echo "${load[*]}")
    LOAD_THREADS=$w
}

benchAlive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    local rest=${stat##*) }
    [[ ${rest%% *} != Z ]]
}

# benchChildren PID prints the pids whose parent is PID.
benchChildren() {
    local f line rest fields
    for f in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$f" || continue
        rest=${line##*) }
        read -r -a fields <<<"$rest"
        [[ ${fields[1]} == "$1" ]] && echo "${f//[^0-9]/}"
    done
    return 0
}

# benchSpawn LOG COMMAND... starts COMMAND in the background; sets SPAWNED to its pid. Should
# this shell die without running its traps (SIGKILL), the command gets SIGTERM all the same.
benchSpawn() {
    local log=$1
    shift
    setpriv --pdeathsig TERM -- "$@" >"$log" 2>&1 </dev/null &
    SPAWNED=$!
    BENCH_PIDS+=("$SPAWNED")
}

# benchStop PID ends PID and the children it had: TERM, up to 5 s, then KILL; reaps it.
benchStop() {
    local pid=$1 i kids=() kid left=()
    if benchAlive "$pid"; then
        read -r -a kids <<<"$(benchChildren "$pid" | tr '\n' ' ')"
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            benchAlive "$pid" || break
            sleep 0.1
        done
        benchAlive "$pid" && kill -KILL "$pid" 2>/dev/null
        for kid in "${kids[@]}"; do
            for ((i = 0; i < 20; i++)); do
                benchAlive "$kid" || break
                sleep 0.1
            done
            benchAlive "$kid" && kill -KILL "$kid" 2>/dev/null
        done
    fi
    wait "$pid" 2>/dev/null || true
    for i in "${BENCH_PIDS[@]}"; do [[ $i == "$pid" ]] || left+=("$i"); done
    BENCH_PIDS=("${left[@]}")
}

benchCleanup() {
    local i
    for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do benchStop "${BENCH_PIDS[i]}"; done
    [[ -z $BENCH_TMP ]] || rm -rf "$BENCH_TMP"
}

# Installs the traps; the EXIT trap ends every process still running.
benchTraps() {
    trap benchCleanup EXIT
    trap 'benchSay "bench: interrupted"; exit 130' INT
    trap 'benchSay "bench: terminated (time limit?)"; exit 143' TERM
}

# benchWaitListening PORT PID NAME LOG waits up to 10 s for PORT to accept.
benchWaitListening() {
    local port=$1 pid=$2 name=$3 log=$4 i
    for ((i = 0; i < 200; i++)); do
        benchAlive "$pid" || benchDie "$name exited at start: $(tail -n 5 "$log" | tr '\n' ' ')"
        if timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    benchDie "$name does not accept on port $port after 10 s"
}

# benchFetch PORT prints the raw bytes that one "GET /health" brings within half a second.
benchFetch() {
    timeout 3 bash -c '
        exec 3<>/dev/tcp/127.0.0.1/'"$1"'
        printf "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n" >&3
        timeout 0.5 cat <&3 || true'
}

# benchCheckExact PORT NAME: the answer must be ours, byte for byte, with a current Date.
benchCheckExact() {
    local port=$1 name=$2 got date
    got=$(benchFetch "$port") || true
    local re=$'^HTTP/1\\.1 200 OK\r\nContent-Type: application/json\r\nDate: ('"$IMF_FIXDATE_RE"$')\r\nContent-Length: 16\r\n\r\n\\{"success":true\\}$'
    if [[ ! $got =~ $re ]]; then
        benchDie "$name on port $port gives a wrong answer: $(printf '%q' "$got")"
    fi
    date=${BASH_REMATCH[1]}
    local skew=$(($(date -u +%s) - $(date -u -d "$date" +%s)))
    ((skew >= -2 && skew <= 2)) || benchDie "$name's Date is $date, ${skew}s away from now"
    benchSay "bench: $name answers correctly ($(printf '%q' "$got"))"
}

# benchCheckPeer PORT NAME: a peer must answer 200 with the same content type and body.
benchCheckPeer() {
    local port=$1 name=$2 got lower
    got=$(benchFetch "$port") || true
    lower=${got,,}
    if [[ $got != "HTTP/1.1 200 OK"$'\r\n'* || $lower != *$'\r\ncontent-type: application/json\r\n'* ||
        $lower != *$'\r\ncontent-length: 16\r\n'* || $got != *$'\r\n\r\n{"success":true}' ]]; then
        benchDie "$name on port $port gives a wrong answer: $(printf '%q' "$got")"
    fi
    benchSay "bench: $name answers correctly ($(printf '%q' "$got"))"
}

# benchWriteNginxConf DIR PORT WORKERS MAXCONN
benchWriteNginxConf() {
    local dir=$1 port=$2 workers=$3 maxconn=$4
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile $FD_LIMIT;
events {
    worker_connections $maxconn;
}
http {
    access_log off;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port backlog=4096;
        location = /health {
            default_type application/json;
            return 200 '{"success":true}';
        }
    }
}
EOF
}

# benchWriteH2oConf DIR PORT THREADS MAXCONN: h2o serves the answer as a file (a fixed body would
# need its scripting handler); the file handler sends it from its open-file cache.
benchWriteH2oConf() {
    local dir=$1 port=$2 threads=$3 maxconn=$4
    mkdir -p "$dir"
    printf '{"success":true}' >"$dir/health.json"
    chmod 644 "$dir/health.json"
    cat >"$dir/h2o.conf" <<EOF
num-threads: $threads
max-connections: $maxconn
http1-request-timeout: 3600
error-log: $dir/error.log
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /health:
        file.file: $dir/health.json
EOF
}

# benchWriteLighttpdConf DIR PORT WORKERS MAXCONN: lighttpd runs one thread per process, so it gets
# one worker process per server CPU; the answer is a file under its document root.
benchWriteLighttpdConf() {
    local dir=$1 port=$2 workers=$3 maxconn=$4
    mkdir -p "$dir/www"
    printf '{"success":true}' >"$dir/www/health"
    chmod 755 "$dir/www"
    chmod 644 "$dir/www/health"
    cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.max-worker = $workers
server.max-fds = $((maxconn * 2 + 64))
server.max-connections = $maxconn
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 3600
server.max-read-idle = 3600
server.listen-backlog = 4096
server.errorlog = "$dir/error.log"
mimetype.assign = ("" => "application/json")
EOF
}

# benchWriteHaproxyConf FILE PORT THREADS MAXCONN
benchWriteHaproxyConf() {
    cat >"$1" <<EOF
global
    nbthread $3
    maxconn $4
defaults
    mode http
    timeout connect 5s
    timeout client 3600s
    timeout server 3600s
    timeout http-request 3600s
    timeout http-keep-alive 3600s
frontend health
    bind 127.0.0.1:$2 backlog 4096
    http-request return status 200 content-type application/json string '{"success":true}'
EOF
}

# benchLoad PORT MODE CONNECTIONS SECONDS [LOAD OPTION...] runs bench/load (build-bench/load) on
# the load CPUs and sets LOAD_LINE (its whole result line), LOAD_RPS and LOAD_FAILURES (bad
# answers, failed connects, lost connections and unanswered requests together).
benchLoad() {
    local port=$1 mode=$2 conns=$3 secs=$4 out
    shift 4
    out=$(timeout "$(awk -v s="$secs" 'BEGIN {printf "%d", s + 40}')" "${BENCH_NICE[@]}" taskset -c "$LOAD_CPUS" "$LOAD_BIN" \
        --port "$port" --mode "$mode" --connections "$conns" --seconds "$secs" --threads "$LOAD_THREADS" "$@" 2>&1) ||
        benchDie "the load generator failed on port $port: $out"
    LOAD_LINE=$(grep '^LOAD ' <<<"$out") || benchDie "the load generator printed no result line: $out"
    LOAD_RPS=$(benchField rps "$LOAD_LINE")
    LOAD_FAILURES=$(benchField failures "$LOAD_LINE")
    if ((LOAD_FAILURES > 0)); then
        benchSay "bench: port $port, $mode: $LOAD_FAILURES failures; $(grep '^load: ' <<<"$out" | head -n 1)"
    fi
}

benchField() {
    [[ $2 =~ (^| )$1=([0-9.]+) ]] || benchDie "no $1 in: $2"
    echo "${BASH_REMATCH[2]}"
}

# benchCpuTicks PID... prints the user + system clock ticks the processes used so far.
benchCpuTicks() {
    local pid stat rest fields total=0
    for pid in "$@"; do
        read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
        rest=${stat##*) }
        read -r -a fields <<<"$rest"
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# benchRssBytes PID... prints the resident memory of the processes together.
benchRssBytes() {
    local pid kb total=0
    for pid in "$@"; do
        kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || kb=0
        total=$((total + ${kb:-0} * 1024))
    done
    echo "$total"
}

# benchCpuStat CPU... prints "steal idle total" clock ticks summed over the given CPUs ("all" =
# the machine's total line); idle counts iowait too.
benchCpuStat() {
    awk -v want=" $* " '
        $1 ~ /^cpu/ {
            id = ($1 == "cpu") ? "all" : substr($1, 4)
            if (index(want, " " id " ") == 0) next
            for (i = 2; i <= NF; i++) total += $i
            idle += $5 + $6
            steal += $9
        }
        END { printf "%d %d %d\n", steal, idle, total }' /proc/stat
}

# benchCpuShares BEFORE AFTER (two benchCpuStat lines) prints "steal% busy%" between them, busy
# meaning neither idle nor stolen.
benchCpuShares() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        split(a, x, " "); split(b, y, " "); d = y[3] - x[3]
        if (d <= 0) { print "0.00 0.00"; exit }
        steal = y[1] - x[1]; idle = y[2] - x[2]
        printf "%.2f %.2f\n", 100 * steal / d, 100 * (d - idle - steal) / d }'
}

# benchWarnIfBusy: a machine busy with other work gives noisy numbers; say so up front. Sets
# BUSY_BEFORE_PCT.
benchWarnIfBusy() {
    local a b
    a=$(benchCpuStat all)
    sleep 1
    b=$(benchCpuStat all)
    read -r _ BUSY_BEFORE_PCT <<<"$(benchCpuShares "$a" "$b")"
    if awk -v p="$BUSY_BEFORE_PCT" 'BEGIN {exit !(p > 5)}'; then
        benchSay "bench: warning: the CPUs were ${BUSY_BEFORE_PCT}% busy before the start; expect noisy numbers"
    fi
}

benchNowNs() { date +%s%N; }

# benchMedian VALUE... prints the median (mean of the middle two for an even count).
benchMedian() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
        if (NR == 0) exit 1
        if (NR % 2) printf "%.4f\n", v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
