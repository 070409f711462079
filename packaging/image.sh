#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the container image from packaging/Containerfile with Debian's podman (daemonless,
# installed when missing) and the static programs of build-static/, then saves it under
# build-image/: an OCI archive, and a Docker archive, the one format that keeps HEALTHCHECK
# (OCI image configs have no field for it).
set -euo pipefail
cd "$(dirname "$0")/.."

static=build-static
out=build-image
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$static/CMakeCache.txt")
image=localhost/health-server:$version

for program in health-server health-probe; do
    [ -x "$static/$program" ] || { echo "image: $static/$program is missing; run make static" >&2; exit 1; }
done
if ! command -v podman >/dev/null; then
    if [ "$(id -u)" != 0 ]; then
        echo "image: podman is missing (apt-get install podman, as root)" >&2
        exit 1
    fi
    echo "image: installing podman"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq podman >/dev/null
fi

rm -rf "$out"
mkdir -p "$out/context"
cp "$static/health-server" "$static/health-probe" "$out/context/"

# The image this tag named before, if any, would be left without a name: remove it after.
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
# Docker's format, not OCI's, so the health check is kept in the image's config.
podman build --quiet --format docker --layers=false -f packaging/Containerfile -t "$image" "$out/context" >/dev/null
current=$(podman image inspect --format '{{.Id}}' "$image")
if [ -n "$previous" ] && [ "$previous" != "$current" ]; then podman rmi "$previous" >/dev/null 2>&1 || true; fi

podman save --quiet --format oci-archive -o "$out/health-server_${version}_oci.tar" "$image"
podman save --quiet --format docker-archive -o "$out/health-server_${version}_docker.tar" "$image"
echo "image: $image ($current)"
ls -l "$out"/*.tar
