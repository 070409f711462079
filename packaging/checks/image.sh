#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The version as an image tag (packaging/image.py).
image_tag() { version | tr '~+' '-.'; }

docker_archive() { echo "$RELEASE/health-server-$(version)-linux-$1-docker.tar"; }

oci_archive() { echo "$RELEASE/health-server-$(version)-oci.tar"; }

# What the image labels must say of this checkout: what the Makefile passed to the release it
# made, or else what it would work out (the last commit's time and id).
commit_time() { echo "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"; }

revision() { echo "${REVISION:-$(git rev-parse HEAD)}"; }

commit_time_utc() { date -u -d "@$(commit_time)" +%Y-%m-%dT%H:%M:%SZ; }

# Each platform's archive carries a tag of its own, so loading both leaves both named.
both_archives() {
    local arch image
    for arch in "${ARCHES[@]}"; do
        image="localhost/health-server:$(image_tag)-$arch"
        podman rmi -f "$image" >/dev/null 2>&1 || true
        at_exit "podman rmi -f '$image' >/dev/null 2>&1 || true"
    done
    for arch in "${ARCHES[@]}"; do
        podman load -q -i "$(docker_archive "$arch")" >/dev/null || fail "podman load -i $(docker_archive "$arch")"
    done
    for arch in "${ARCHES[@]}"; do
        image="localhost/health-server:$(image_tag)-$arch"
        [ "$(podman image inspect --format '{{.Architecture}}' "$image" 2>/dev/null)" = "$arch" ] ||
            fail "after loading both archives, $image is not the $arch image"
        podman rmi -f "$image" >/dev/null 2>&1 || true
    done
    say "both archives loaded side by side: $(for arch in "${ARCHES[@]}"; do printf 'health-server:%s-%s ' "$(image_tag)" "$arch"; done)each its own platform"
}

# The labels every config and the index carry.
expected_labels() {
    jq -cn --arg version "$(version)" --arg revision "$(revision)" --arg created "$(commit_time_utc)" \
        --arg source "${SOURCE_URL:-$(sed -n 's/^SOURCE_URL ?= //p' Makefile)}" '{
        "org.opencontainers.image.created": $created,
        "org.opencontainers.image.description": "HTTP/1.x server that answers health probes on port 8080",
        "org.opencontainers.image.licenses": "Apache-2.0",
        "org.opencontainers.image.revision": $revision,
        "org.opencontainers.image.source": $source,
        "org.opencontainers.image.title": "health-server",
        "org.opencontainers.image.version": $version}'
}

image_of() {
    local arch=$1 archive image config labels
    archive=$(docker_archive "$arch")
    need_file "$archive"
    image="localhost/health-server:$(image_tag)-$arch"
    # The name is this release's: an image of the same name that was there before is replaced.
    podman rmi -f "$image" >/dev/null 2>&1 || true
    podman load -q -i "$archive" >/dev/null || fail "podman load -i $archive"
    at_exit "podman image unmount '$image' >/dev/null 2>&1; podman rmi -f '$image' >/dev/null 2>&1 || true"
    config=$(podman image inspect "$image" | jq '.[0]')
    [ "$(jq -r .Architecture <<<"$config")" = "$arch" ] || fail "$archive is for $(jq -r .Architecture <<<"$config")"
    [ "$(jq -r .Config.User <<<"$config")" = "$IMAGE_USER" ] || fail "user is not $IMAGE_USER"
    [ "$(jq -c .Config.Entrypoint <<<"$config")" = '["/health-server"]' ] || fail "entrypoint"
    [ "$(jq -c .Config.Cmd <<<"$config")" = null ] || fail "the image has a Cmd"
    [ "$(jq -c '.Config.ExposedPorts | keys' <<<"$config")" = '["8080/tcp"]' ] || fail "exposed ports"
    [ "$(jq -c .Healthcheck <<<"$config")" = '{"Test":["CMD","/health-probe"],"StartPeriod":2000000000,"Interval":10000000000,"Timeout":3000000000,"Retries":3}' ] ||
        fail "health check: $(jq -c .Healthcheck <<<"$config")"
    labels=$(jq -cS .Config.Labels <<<"$config")
    [ "$labels" = "$(expected_labels | jq -cS .)" ] || fail "labels: $labels, expected $(expected_labels)"
    [ "$(jq -r .Created <<<"$config")" = "$(commit_time_utc)" ] || fail "created $(jq -r .Created <<<"$config"), not the commit's time"

    local root listing
    root=$(podman image mount "$image")
    listing=$(cd "$root" && find . -mindepth 1 -printf '%P %m %u\n' | sort | tr '\n' ';')
    [ "$listing" = "health-probe 555 root;health-server 555 root;" ] || fail "image files: $listing"
    cmp -s "$root/health-server" "$(static_file health-server "$arch")" || fail "the image's server is not the release's"
    say "$(basename "$archive"): $arch, user $IMAGE_USER, entrypoint /health-server, 8080/tcp, HEALTHCHECK /health-probe"
    say "  labels: $(jq -r 'to_entries | map(.key | sub("org.opencontainers.image."; "") ) | join(", ")' <<<"$labels"), created $(commit_time_utc)"

    if [ "$arch" = amd64 ]; then
        run_image "$image" "$root"
    else
        arm64_pair "$root" || fail "the arm64 image's programs"
    fi
    podman image unmount "$image" >/dev/null 2>&1 || true
    podman rmi -f "$image" >/dev/null 2>&1 || true
}

run_image() {
    local image=$1 root=$2 out name=health-server-test-$$
    if out=$(timeout 60 podman run -d --rm --name "$name" --network none "$image" 2>&1); then
        # The health check is the image's own command, run inside the container.
        local healthy=
        for _ in $(seq 50); do
            if podman exec "$name" /health-probe 2>/dev/null; then healthy=1 && break; fi
            sleep 0.1
        done
        podman rm -f "$name" >/dev/null 2>&1 || true
        [ -n "$healthy" ] || fail "podman run: the probe inside the container never saw it healthy"
        say "podman run: the container serves; /health-probe inside it exits 0"
    else
        podman rm -f "$name" >/dev/null 2>&1 || true
        say "podman run is refused here ($(grep -m1 -oE '(crun|runc|OCI)[^"]*' <<<"$out" || tail -1 <<<"$out"));"
        say "running the mounted image with chroot instead"
        in_netns serve_image "$root"
    fi
}

oci_index() {
    local archive dir index manifests arch manifest config layer docker
    archive=$(oci_archive)
    need_file "$archive"
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    mkdir "$dir/oci"
    tar -xf "$archive" -C "$dir/oci"
    blob() { echo "$dir/oci/blobs/sha256/${1#sha256:}"; }
    [ "$(jq -c '.manifests | map(.annotations["org.opencontainers.image.ref.name"])' "$dir/oci/index.json")" = "[\"localhost/health-server:$(image_tag)\"]" ] ||
        fail "index.json: $(cat "$dir/oci/index.json")"
    index=$(blob "$(jq -r '.manifests[0].digest' "$dir/oci/index.json")")
    [ "$(jq -r .mediaType "$index")" = application/vnd.oci.image.index.v1+json ] || fail "index.json does not name an image index"
    manifests=$(jq -c '[.manifests[].platform | .os + "/" + .architecture + (if .variant then "/" + .variant else "" end)]' "$index")
    [ "$manifests" = '["linux/amd64","linux/arm64/v8"]' ] || fail "the index holds $manifests"
    [ "$(jq -cS .annotations "$index")" = "$(expected_labels | jq -cS .)" ] || fail "the index's annotations: $(jq -c .annotations "$index")"
    for arch in "${ARCHES[@]}"; do
        manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform.architecture == $a) | .digest' "$index")")
        config=$(blob "$(jq -r .config.digest "$manifest")")
        [ "$(jq -c '[.architecture, .config.User, .config.Entrypoint, (.config.ExposedPorts | keys)]' "$config")" = \
            "[\"$arch\",\"$IMAGE_USER\",[\"/health-server\"],[\"8080/tcp\"]]" ] || fail "OCI $arch config: $(jq -c . "$config")"
        [ "$(jq -cS .config.Labels "$config")" = "$(expected_labels | jq -cS .)" ] || fail "OCI $arch labels"
        [ "$(jq '.layers | length' "$manifest")" = 1 ] || fail "the OCI $arch image has more than one layer"
        layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
        # The same layer as the platform's Docker archive: the same files, byte for byte.
        mkdir -p "$dir/$arch"
        tar -xf "$(docker_archive "$arch")" -C "$dir/$arch"
        docker=$dir/$arch/$(jq -r '.[0].Layers[0]' "$dir/$arch/manifest.json")
        [ "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)" = "$(jq -r '.rootfs.diff_ids[0]' "$config")" ] ||
            fail "the OCI $arch layer is not the one its config names"
        gzip -dc "$layer" | cmp -s - "$docker" || fail "the OCI $arch layer differs from the Docker archive's"
    done
    say "$(basename "$archive"): an image index of linux/amd64 and linux/arm64/v8, the same layers and labels as the Docker archives"
    # podman picks each platform from it.
    local image
    image="localhost/health-server:$(image_tag)"
    for arch in "${ARCHES[@]}"; do
        podman rmi -f "$image" >/dev/null 2>&1 || true
        podman pull -q --arch "$arch" "oci-archive:$archive" >/dev/null || fail "podman pull --arch $arch oci-archive:$archive"
        [ "$(podman image inspect --format '{{.Architecture}}' "$image")" = "$arch" ] || fail "podman took the wrong platform for $arch"
    done
    podman rmi -f "$image" >/dev/null 2>&1 || true
    say "podman pull --arch amd64 and --arch arm64 from it each take their own platform"
    # As the README and docs/building.md publish it: skopeo copies the index with every platform in it (to a local
    # layout here, where a registry would be the destination).
    if command -v skopeo >/dev/null || { [ "$(id -u)" = 0 ] && { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq skopeo >/dev/null; }; then
        skopeo copy -q --all "oci-archive:$archive" "oci:$dir/copy:$(image_tag)" || fail "skopeo copy --all oci-archive:$archive"
        local digest copied
        digest=$(jq -r '.manifests[0].digest' "$dir/copy/index.json")
        copied=$(jq -c '[.manifests[].platform.architecture]' "$dir/copy/blobs/sha256/${digest#sha256:}")
        [ "$copied" = '["amd64","arm64"]' ] || fail "skopeo copy --all took $copied"
        say "skopeo copy --all oci-archive:... takes the index with both platforms"
    else
        say "skopeo could not be installed: the copy that publishes the index is not tried"
    fi
}

serve_image() {
    local root=$1
    start_server env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-server
    expect_health 127.0.0.1
    env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-probe || fail "the image's health check failed"
    stop_server
    ! env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-probe 2>/dev/null || fail "health check passed with no server"
    say "chroot into the image as $IMAGE_USER: /health-server serves, /health-probe exits 0, then 1 once it is gone"
}

# The images: each platform's Docker archive loaded into podman (config, health check, labels,
# files, then run), both loaded side by side, and the OCI archive's index naming both platforms
# with the same layers.
check_image() {
    need_root "podman"
    need podman podman
    need jq jq
    local arch
    for arch in "${ARCHES[@]}"; do image_of "$arch"; done
    both_archives
    oci_index
}

run_check check_image "$@"
