#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The release folder: exactly the files it promises, each covered by SHA256SUMS, which checks.
check_release() {
    need sha256sum coreutils
    [ -d "$RELEASE" ] || fail "$RELEASE is missing; run make release"
    local v expected actual
    v=$(version)
    expected=$(for arch in "${ARCHES[@]}"; do
        for artifact in "health-server-$v-linux-$arch" "health-probe-$v-linux-$arch" "health-server_${v}_$arch.deb" \
            "health-server-$v-linux-$arch-docker.tar"; do
            echo "$artifact" && echo "$artifact.spdx.json"
        done
    done
    echo "health-server-$v-oci.tar" && echo "health-server-$v-oci.tar.spdx.json" && echo SHA256SUMS && echo apt
    if [ -f "$RELEASE/SHA256SUMS.asc" ]; then echo SHA256SUMS.asc; fi)
    expected=$(LC_ALL=C sort <<<"$expected")
    actual=$(cd "$RELEASE" && LC_ALL=C ls | LC_ALL=C sort)
    [ "$actual" = "$expected" ] || fail "$RELEASE holds: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
    [ "$(awk '{print $2}' "$RELEASE/SHA256SUMS")" = "$(grep -vxE 'SHA256SUMS|SHA256SUMS.asc|apt' <<<"$expected")" ] ||
        fail "SHA256SUMS does not cover exactly the other files"
    (cd "$RELEASE" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
    say "$RELEASE: $(wc -l <"$RELEASE/SHA256SUMS") files, all in SHA256SUMS, which checks"
    local arch
    for arch in "${ARCHES[@]}"; do
        cmp -s "$(deb_file "$arch")" "$RELEASE/apt/pool/main/$(basename "$(deb_file "$arch")")" ||
            fail "the apt repository's $arch package is not the release's"
        grep -qx "Version: $v" "$RELEASE/apt/dists/stable/main/binary-$arch/Packages" ||
            fail "the apt repository lists no $v for $arch"
    done
    say "$RELEASE/apt: a repository of both packages (dists/stable/main/binary-amd64 and -arm64)"
    # The trees it was made in built no test suite and used no GoogleTest.
    local tree
    for tree in "$DIST" build-dist-arm64 build-static build-static-arm64; do
        grep -qx 'HEALTHD_TESTS:BOOL=OFF' "$tree/CMakeCache.txt" || fail "$tree was configured with the tests"
        ! grep -qi gtest "$tree/build.ninja" "$tree/Makefile" 2>/dev/null || fail "$tree builds against GoogleTest"
    done
    say "made in $DIST, build-dist-arm64, build-static and build-static-arm64: no test suites, no GoogleTest"
}

run_check check_release "$@"
