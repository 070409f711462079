#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `make release`: everything that is published for one version, for amd64 and arm64, in one
# folder:
#
#   health-server-VERSION-linux-ARCH          the static server (glibc and liburing linked in)
#   health-probe-VERSION-linux-ARCH           the static probe
#   health-server_VERSION_ARCH.deb            the Debian package
#   health-server-VERSION-linux-ARCH-docker.tar   the image for one platform, with its health check
#   health-server-VERSION-oci.tar             the image index of both platforms (OCI layout)
#   ARTIFACT.spdx.json                        an SPDX 2.3 SBOM for each of the above
#   SHA256SUMS                                the SHA-256 of every other file, as sha256sum -c reads
#   SHA256SUMS.asc                            its detached signature, with a key named
#   apt/                                      an apt repository of both packages (signed, with a
#                                             key named; packaging/apt-repository.sh)
#
# HEALTHD_GPG_KEY (make release HEALTHD_GPG_KEY=...) names the GnuPG key that signs; without it
# everything is made but the signatures. No key is ever kept in the repository.
#
#   packaging/release.sh [DIR]      DIR is build-release by default
#
# Each piece is made by the target that makes it alone (make static, make deb, each with
# ARCH=arm64 too, then the image writer), so a release holds exactly what those give. The
# Makefile passes VERSION, REVISION, SOURCE_URL and SOURCE_DATE_EPOCH (the last commit's time):
# with them, two checkouts of one commit make the same bytes wherever and whenever they build
# (make test-reproducible shows it).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-release}
jobs=${JOBS:-$(nproc)}

for name in VERSION REVISION SOURCE_URL SOURCE_DATE_EPOCH; do
    [ -n "${!name:-}" ] || { echo "release: $name is not set (run make release)" >&2; exit 1; }
done
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "release: the checkout has changes that are not committed; the artifacts say $REVISION all the same" >&2
fi

make --no-print-directory static deb JOBS="$jobs"
make --no-print-directory static deb ARCH=arm64 JOBS="$jobs"

rm -rf "$out"
mkdir -p "$out"
# The SBOMs are read by Debian's Python with python3-debian, installed as root when missing.
if ! /usr/bin/python3 -c 'import debian' 2>/dev/null; then
    [ "$(id -u)" = 0 ] || { echo "release: python3-debian is missing (apt-get install python3-debian)" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-debian >/dev/null
fi
# The SBOM of `artifact`, from the build trees it came from: sbom KIND ARCH ARTIFACT TREE...
sbom() {
    local kind=$1 arch=$2 artifact=$3 tree builds=()
    shift 3
    for tree in "$@"; do builds+=(--build "$tree"); done
    /usr/bin/python3 packaging/sbom.py --kind "$kind" --arch "$arch" --version "$VERSION" --arm64-root build-arm64-deps \
        "${builds[@]}" --out "$artifact.spdx.json" "$artifact"
}
declare -A static=([amd64]=build-static [arm64]=build-static-arm64)
declare -A dist=([amd64]=build-dist [arm64]=build-dist-arm64)
for arch in amd64 arm64; do
    for program in health-server health-probe; do
        install -m 0755 "${static[$arch]}/$program" "$out/$program-$VERSION-linux-$arch"
        sbom static "$arch" "$out/$program-$VERSION-linux-$arch" "$arch=${static[$arch]}"
    done
    deb=health-server_${VERSION}_$arch.deb
    install -m 0644 "${dist[$arch]}/$deb" "$out/$deb"
    sbom deb "$arch" "$out/$deb" "$arch=${dist[$arch]}"
done

python3 packaging/image.py --out "$out" amd64=build-static arm64=build-static-arm64
for arch in amd64 arm64; do
    image=health-server-$VERSION-linux-$arch-docker.tar
    sbom image "$arch" "$out/$image" "$arch=${static[$arch]}"
done
image=health-server-$VERSION-oci.tar
sbom image amd64,arm64 "$out/$image" amd64=build-static arm64=build-static-arm64

# In the C locale's order, so the list itself is the same everywhere.
sums=$(cd "$out" && LC_ALL=C ls | LC_ALL=C sort | xargs sha256sum --)
printf '%s\n' "$sums" >"$out/SHA256SUMS"
bash packaging/apt-repository.sh "$out/apt" "$out/health-server_${VERSION}_amd64.deb" "$out/health-server_${VERSION}_arm64.deb"
if [ -n "${HEALTHD_GPG_KEY:-}" ]; then
    gpg --batch --yes --local-user "$HEALTHD_GPG_KEY" --armor --detach-sign -o "$out/SHA256SUMS.asc" "$out/SHA256SUMS"
else
    echo "release: no signing key named (HEALTHD_GPG_KEY): SHA256SUMS and the apt repository are not signed"
fi
echo "release $VERSION ($REVISION) in $out:"
cat "$out/SHA256SUMS"
