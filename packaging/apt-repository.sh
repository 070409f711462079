#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An apt repository of Debian packages, signed with a GnuPG key when one is named:
#
#   packaging/apt-repository.sh DIR DEB...
#
#   DIR/pool/main/*.deb                             the packages
#   DIR/dists/stable/main/binary-ARCH/Packages      one per architecture of the packages
#   DIR/dists/stable/Release                        the hashes of every Packages file
#   DIR/dists/stable/InRelease, Release.gpg         Release signed, inline and detached
#
# HEALTHD_GPG_KEY names the key (anything gpg --local-user takes; GNUPGHOME where gpg keeps it);
# without it the repository is written unsigned, and apt takes it only if told to trust it.
# Release's date is SOURCE_DATE_EPOCH's, so that an unsigned repository of the same packages is
# the same bytes; a signature holds the time it was made.
set -euo pipefail
dir=${1:?usage: packaging/apt-repository.sh DIR DEB...}
shift
[ $# -gt 0 ] || { echo "apt-repository: no package given" >&2; exit 1; }
if ! command -v apt-ftparchive >/dev/null && [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq apt-utils >/dev/null
fi
command -v apt-ftparchive >/dev/null || { echo "apt-repository: apt-ftparchive (apt-utils) is needed" >&2; exit 1; }

rm -rf "$dir"
mkdir -p "$dir/pool/main"
arches=()
for deb in "$@"; do
    install -m 0644 "$deb" "$dir/pool/main/"
    arch=$(dpkg-deb -f "$deb" Architecture)
    [[ " ${arches[*]} " == *" $arch "* ]] || arches+=("$arch")
done
mapfile -t arches < <(printf '%s\n' "${arches[@]}" | LC_ALL=C sort)
cd "$dir"
for arch in "${arches[@]}"; do
    mkdir -p "dists/stable/main/binary-$arch"
    apt-ftparchive --arch "$arch" packages pool >"dists/stable/main/binary-$arch/Packages"
done
date=$(LC_ALL=C date -u -R -d "@${SOURCE_DATE_EPOCH:-0}")
apt-ftparchive -o APT::FTPArchive::Release::Origin=healthd -o APT::FTPArchive::Release::Label=health-server \
    -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Architectures="${arches[*]}" -o APT::FTPArchive::Release::Components=main \
    release dists/stable | sed "s/^Date: .*/Date: $date/" >dists/stable/Release.new
mv dists/stable/Release.new dists/stable/Release
if [ -n "${HEALTHD_GPG_KEY:-}" ]; then
    gpg --batch --yes --local-user "$HEALTHD_GPG_KEY" --clearsign -o dists/stable/InRelease dists/stable/Release
    gpg --batch --yes --local-user "$HEALTHD_GPG_KEY" --armor --detach-sign -o dists/stable/Release.gpg dists/stable/Release
    echo "apt-repository: $dir for ${arches[*]}, signed by $HEALTHD_GPG_KEY"
else
    echo "apt-repository: $dir for ${arches[*]}, not signed (no HEALTHD_GPG_KEY)"
fi
