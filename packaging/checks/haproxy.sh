#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

haproxy_states() {
    local dir
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    cat >"$dir/haproxy.cfg" <<CONFIG
defaults
    mode http
    timeout connect 1s
    timeout client 5s
    timeout server 5s
frontend stats
    bind 127.0.0.1:8404
    stats enable
    stats uri /stats
backend told
    option httpchk
    $HAPROXY_SEND
    http-check expect status 200
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
backend default
    option httpchk
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
backend nohost
    option httpchk
    http-check send meth GET uri /health ver HTTP/1.1
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
CONFIG
    haproxy -c -q -f "$dir/haproxy.cfg" || fail "haproxy rejects the configuration"
    SERVER_LOG=$dir/server.log start_server "$PWD/$DIST/server"
    haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
    local haproxy=$! states=
    at_exit "kill $haproxy 2>/dev/null; wait $haproxy 2>/dev/null"
    for _ in $(seq 50); do
        sleep 0.1
        states=$(timeout 2 "$BASH" -c '
            exec 3<>/dev/tcp/127.0.0.1/8404
            printf "GET /stats;csv HTTP/1.0\r\n\r\n" >&3
            cat <&3' 2>/dev/null | awk -F, '
                /^# / { for (i = 1; i <= NF; i++) column[$i] = i }
                $2 == "s" { printf "%s=%s/%s/%s ", $1, $column["status"], $column["check_status"], $column["check_code"] }') || true
        [ "$states" = "$HAPROXY_EXPECTED" ] && break
    done
    [ "$states" = "$HAPROXY_EXPECTED" ] || fail "haproxy sees: ${states:-nothing} ($(tail -3 "$dir/haproxy.log"))"
    say "haproxy $(haproxy -v | head -1 | awk '{print $3}'): with the http-check send of docs/operating.md the server is UP (200); the default check gets 404, HTTP/1.1 without Host 400"
}

check_haproxy() {
    need_root "network namespaces"
    need haproxy haproxy
    grep -qxF "    option httpchk" docs/operating.md && grep -qxF "    $HAPROXY_SEND" docs/operating.md ||
        fail "docs/operating.md no longer shows: $HAPROXY_SEND"
    in_netns haproxy_states
}

run_check check_haproxy "$@"
