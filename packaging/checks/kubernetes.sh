#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_module_yaml() {
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-yaml >/dev/null
    fi
    python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml could not be installed"
}

# The Kubernetes examples: in step with the image's user and port and the probes of docs/operating.md, locked
# down, their health port behind a NetworkPolicy, and rendered by kubectl (offline).
check_kubernetes() {
    need python3 python3
    python3 -c 'import yaml' 2>/dev/null || need_module_yaml
    need kubectl kubernetes-client
    local out
    out=$(python3 deploy/kubernetes/check.py --kubectl 2>&1) || { echo "$out"; fail "deploy/kubernetes/check.py"; }
    sed 's/^/    /' <<<"$out"
}

run_check check_kubernetes "$@"
