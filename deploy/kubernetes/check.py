#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the Kubernetes examples against what they must agree with, and that they parse.

    deploy/kubernetes/check.py [--kubectl]

Every container that runs health-server runs as the image's numeric user, non-root, with a
read-only root file system, no capabilities and no privilege escalation; it exposes the image's
port, probes /health there with the timings of docs/operating.md, and requests resources. Every workload has
a NetworkPolicy that selects its pods and lets port 8080 be reached only from named sources.
With --kubectl, `kubectl kustomize` renders the folder (offline: no cluster is asked).
"""
import os
import re
import subprocess
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MANIFESTS = ("sidecar-deployment.yaml", "node-health-daemonset.yaml")
WORKLOADS = ("Deployment", "DaemonSet")
SERVER_IMAGE = re.compile(r"(^|/)health-server(:|@|$)")


class Invalid(Exception):
    pass


def require(condition, message):
    if not condition:
        raise Invalid(message)


def image_user_and_port():
    """USER and PORT as packaging/image.py writes them into the image."""
    with open(os.path.join(ROOT, "packaging/image.py"), encoding="utf-8") as f:
        text = f.read()
    user = re.search(r'^USER = "(\d+):(\d+)"$', text, re.M)
    port = re.search(r'^PORT = "(\d+)/tcp"$', text, re.M)
    require(user and port, "packaging/image.py names no USER or PORT")
    return int(user.group(1)), int(user.group(2)), int(port.group(1))


def readme_probes():
    """The livenessProbe and readinessProbe of the Kubernetes snippet in docs/operating.md."""
    with open(os.path.join(ROOT, "docs/operating.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"```yaml\n(livenessProbe:.*?)```", text, re.S)
    require(match, "docs/operating.md has no yaml block with livenessProbe")
    probes = yaml.safe_load(match.group(1))
    require(set(probes) == {"livenessProbe", "readinessProbe"}, f"docs/operating.md's probes: {sorted(probes)}")
    return probes


def desired(obj):
    """An object's desired state: its one field besides its type, its metadata and its status."""
    fields = [v for k, v in obj.items() if k not in ("apiVersion", "kind", "metadata", "status")]
    require(len(fields) == 1, f"{obj.get('kind')} {obj.get('metadata', {}).get('name')}: no single desired state")
    return fields[0]


def check_server_container(where, container, user, group, port, probes):
    context = container.get("securityContext") or {}
    expected = {"runAsNonRoot": True, "runAsUser": user, "runAsGroup": group, "readOnlyRootFilesystem": True,
                "allowPrivilegeEscalation": False}
    for key, value in expected.items():
        require(context.get(key) == value, f"{where}: securityContext.{key} is {context.get(key)!r}, not {value!r}")
    require((context.get("capabilities") or {}).get("drop") == ["ALL"], f"{where}: capabilities are not all dropped")
    ports = [p.get("containerPort") for p in container.get("ports", [])]
    require(ports == [port], f"{where}: ports {ports}, the image's is {port}")
    for name, probe in probes.items():
        mine = container.get(name)
        require(mine == probe, f"{where}: {name} is {mine}, docs/operating.md's is {probe}")
        require(mine["httpGet"]["port"] == port and mine["httpGet"]["path"] == "/health", f"{where}: {name} target")
    requests = (container.get("resources") or {}).get("requests") or {}
    require({"cpu", "memory"} <= set(requests), f"{where}: requests {requests}")


def check_policy(where, labels, policies, port):
    covering = [p for p in policies if (desired(p).get("podSelector") or {}).get("matchLabels") == labels]
    require(covering, f"{where}: no NetworkPolicy selects its pods ({labels})")
    for policy in covering:
        require("Ingress" in desired(policy).get("policyTypes", []), f"{policy['metadata']['name']}: not an Ingress policy")
        for rule in desired(policy).get("ingress", []):
            opens = [p.get("port") for p in rule.get("ports", [])]
            # A rule that opens the health port names where from; no rule opens every port.
            require(opens, f"{policy['metadata']['name']}: a rule opens every port")
            if port in opens:
                require(rule.get("from"), f"{policy['metadata']['name']}: port {port} is open to everyone")


def main():
    user, group, port = image_user_and_port()
    probes = readme_probes()
    documents = []
    for name in MANIFESTS:
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            documents += [(name, d) for d in yaml.safe_load_all(f) if d]
    policies = [d for _, d in documents if d.get("kind") == "NetworkPolicy"]
    workloads = 0
    for name, document in documents:
        if document.get("kind") not in WORKLOADS:
            continue
        workloads += 1
        workload = desired(document)
        pods = workload["template"]
        labels = pods["metadata"]["labels"]
        require(workload["selector"]["matchLabels"] == labels, f"{name}: the selector does not match the pods")
        servers = [c for c in desired(pods)["containers"] if SERVER_IMAGE.search(c["image"])]
        require(len(servers) == 1, f"{name}: {len(servers)} health-server containers")
        check_server_container(f"{name} {document['kind']}", servers[0], user, group, port, probes)
        check_policy(f"{name} {document['kind']}", labels, policies, port)
    require(workloads == len(WORKLOADS), f"{workloads} workloads, expected a Deployment and a DaemonSet")
    print(f"kubernetes: {', '.join(MANIFESTS)}: user {user}:{group}, port {port}, the probes of docs/operating.md, "
          "no capabilities, read-only root, a NetworkPolicy on the port")
    if "--kubectl" in sys.argv[1:]:
        out = subprocess.run(["kubectl", "kustomize", HERE], capture_output=True, text=True)
        require(out.returncode == 0, f"kubectl kustomize: {out.stderr.strip()}")
        kinds = sorted(d["kind"] for d in yaml.safe_load_all(out.stdout) if d)
        require(kinds == ["DaemonSet", "Deployment", "NetworkPolicy", "NetworkPolicy"], f"kubectl kustomize gave {kinds}")
        print(f"kubernetes: kubectl kustomize renders {', '.join(kinds)}")


if __name__ == "__main__":
    try:
        main()
    except (Invalid, OSError, yaml.YAMLError, KeyError) as e:
        print(f"kubernetes: {e}", file=sys.stderr)
        sys.exit(1)
