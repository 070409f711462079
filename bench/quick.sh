#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Quick side-by-side check: our release server against nginx serving the same answer,
# keep-alive with 64 connections (bench/load as the client), three rounds that alternate the
# two. Prints the requests/s of every round and the median ratio ours/nginx. Takes about half a
# minute.
#
# Runs as root in a network namespace of its own. Environment:
#   HEALTHD_BENCH_OURS     command that starts "ours" on port 8080 (default build-bench/server)
#   HEALTHD_BENCH_SECONDS  length of one run (default 4)
#   HEALTHD_BENCH_LOAD     load generator (default build-bench/load)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly SECONDS_PER_RUN=${HEALTHD_BENCH_SECONDS:-4}
readonly ROUNDS=3
readonly CONNECTIONS=64
OURS_CMD=${HEALTHD_BENCH_OURS:-$ROOT_DIR/build-bench/server}

cd "$ROOT_DIR"
benchRequireRoot
read -r -a OURS_ARGV <<<"$OURS_CMD"
[[ -x ${OURS_ARGV[0]} ]] || benchDie "${OURS_ARGV[0]} is missing: run 'make bench-quick' first"
[[ -x $LOAD_BIN ]] || benchDie "$LOAD_BIN is missing: run 'make bench-quick' first"
[[ $SECONDS_PER_RUN =~ ^[1-9][0-9]?$ ]] || benchDie "HEALTHD_BENCH_SECONDS must be 1..99"
benchInstallMissing nginx:nginx-light taskset:util-linux setpriv:util-linux unshare:util-linux ip:iproute2
benchEnterNetns $((60 + ROUNDS * 2 * (SECONDS_PER_RUN + 25))) "$BENCH_DIR/quick.sh" "$@"

benchTraps
benchMakeTemp
benchRaiseFdLimit
benchPickCpus
benchSay "bench: $CPU_COUNT CPUs; servers on $SERVER_CPUS, load on $LOAD_CPUS ($LOAD_THREADS threads)"
benchWarnIfBusy

benchSpawn "$BENCH_TMP/ours.log" "${BENCH_NICE[@]}" taskset -c "$SERVER_CPUS" "${OURS_ARGV[@]}"
oursPid=$SPAWNED
benchWriteNginxConf "$BENCH_TMP/nginx" "$PORT_NGINX" "$S" 4096
benchSpawn "$BENCH_TMP/nginx.log" "${BENCH_NICE[@]}" taskset -c "$SERVER_CPUS" \
    nginx -p "$BENCH_TMP/nginx" -c "$BENCH_TMP/nginx/nginx.conf" -e "$BENCH_TMP/nginx/error.log"
nginxPid=$SPAWNED
benchWaitListening "$PORT_OURS" "$oursPid" ours "$BENCH_TMP/ours.log"
benchWaitListening "$PORT_NGINX" "$nginxPid" nginx "$BENCH_TMP/nginx.log"
benchCheckExact "$PORT_OURS" ours
benchCheckPeer "$PORT_NGINX" nginx

# One short run each first, so that neither meets the load cold in round 1.
benchLoad "$PORT_OURS" keepalive "$CONNECTIONS" 1
benchLoad "$PORT_NGINX" keepalive "$CONNECTIONS" 1

printf '\nkeep-alive, %d connections, %ds per run (requests/s)\n' "$CONNECTIONS" "$SECONDS_PER_RUN"
printf '%-7s %12s %12s %8s\n' round ours nginx ratio
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
    # Alternate who goes first, so neither always runs on a machine the other just warmed.
    order=(ours nginx)
    ((round % 2 == 0)) && order=(nginx ours)
    declare -A rps=()
    for target in "${order[@]}"; do
        port=$PORT_OURS
        [[ $target == nginx ]] && port=$PORT_NGINX
        benchLoad "$port" keepalive "$CONNECTIONS" "$SECONDS_PER_RUN"
        ((LOAD_FAILURES == 0)) || benchSay "bench: $target had $LOAD_FAILURES failures in round $round"
        rps[$target]=$LOAD_RPS
    done
    ratio=$(awk -v a="${rps[ours]}" -v b="${rps[nginx]}" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
    ratios+=("$ratio")
    printf '%-7s %12.0f %12.0f %8s\n' "$round" "${rps[ours]}" "${rps[nginx]}" "$ratio"
done
printf 'median ratio ours/nginx: %.3f\n' "$(benchMedian "${ratios[@]}")"
