#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The arm64 package's programs, under qemu-user with the arm64 libraries it depends on: the
# probe's --version and --help, and the server serving /health in a network namespace.
# Versions move with the commits, and a release is signed: the package of the commit before this
# one (built from a clone at that commit) installs from a signed repository, this commit's signed
# repository upgrades it, and apt refuses a repository whose Packages changed after signing or
# that another key signed. A throwaway key signs; SHA256SUMS.asc checks with it.
check_apt_repository() {
    need_root "apt-get install from a repository"
    need git git
    need gpg gpg
    need apt-ftparchive apt-utils
    local this_deb parent this parent_version dir parent_deb
    this_deb=$(deb_file)
    need_file "$this_deb"
    if dpkg -s "$PACKAGE" >/dev/null 2>&1; then skip "$PACKAGE is already installed on this host (dpkg -P $PACKAGE first)"; fi
    git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout"
    parent=$(git rev-parse -q --verify HEAD~1) || skip "this clone holds no commit before $(git rev-parse --short HEAD)"
    dir=$(realpath "$(mktemp -d "${DIST%/}-apt.XXXXXX")")
    at_exit "rm -rf '$dir'"
    git clone -q --no-checkout "$(git rev-parse --show-toplevel)" "$dir/src" && git -C "$dir/src" checkout -q "$parent" ||
        fail "cloning the commit before this one"
    make -C "$dir/src" --no-print-directory deb DIST="$dir/build" JOBS="${JOBS:-$(nproc)}" >"$dir/build.log" 2>&1 ||
        { tail -20 "$dir/build.log"; fail "building the package of $parent"; }
    parent_deb=$(find "$dir/build" -maxdepth 1 -name "${PACKAGE}_*_$(dpkg --print-architecture).deb")
    [ -f "$parent_deb" ] || fail "the build of $parent wrote no package"
    parent_version=$(dpkg-deb -f "$parent_deb" Version)
    this=$(version)
    [ "$parent_version" != "$this" ] || fail "the commit before this one builds the same version, $this"
    dpkg --compare-versions "$this" gt "$parent_version" || fail "$this does not sort above $parent_version"

    # Two throwaway keys, in a keyring of their own.
    export GNUPGHOME=$dir/gnupg
    mkdir -m 0700 "$GNUPGHOME"
    local key other
    for key in release other; do
        gpg --batch --quiet --passphrase '' --quick-gen-key "healthd $key <$key@healthd.invalid>" ed25519 sign never 2>/dev/null ||
            fail "gpg --quick-gen-key"
    done
    key=release@healthd.invalid other=other@healthd.invalid
    gpg --batch --export "$key" >"$dir/release.gpg"

    # This release, signed as make release HEALTHD_GPG_KEY=... signs it.
    local signed=$dir/release
    mkdir "$signed"
    cp "$RELEASE"/SHA256SUMS "$RELEASE"/*.deb "$signed/"
    gpg --batch --yes --local-user "$key" --armor --detach-sign -o "$signed/SHA256SUMS.asc" "$signed/SHA256SUMS"
    gpgv --keyring "$dir/release.gpg" "$signed/SHA256SUMS.asc" "$signed/SHA256SUMS" 2>/dev/null ||
        fail "gpg --verify SHA256SUMS.asc"
    HEALTHD_GPG_KEY=$key bash packaging/apt-repository.sh "$dir/new" "$signed"/*.deb >/dev/null
    HEALTHD_GPG_KEY=$key bash packaging/apt-repository.sh "$dir/old" "$parent_deb" >/dev/null
    say "SHA256SUMS.asc verifies with the key that signed it (gpgv)"

    # apt with lists, caches and sources of its own, beside the host's.
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    local -a apt=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache::Archives=$dir/archives" -o APT::Sandbox::User=root)
    repository() { echo "deb [signed-by=$dir/release.gpg] file:$1 stable main" >"$dir/sources.list"; }
    at_exit "dpkg -P '$PACKAGE' >/dev/null 2>&1 || true"
    local out
    repository "$dir/old"
    out=$(apt-get "${apt[@]}" update 2>&1) || { echo "$out"; fail "apt-get update from the signed repository of $parent_version"; }
    out=$(DEBIAN_FRONTEND=noninteractive apt-get "${apt[@]}" install -y "$PACKAGE" 2>&1) ||
        { echo "$out"; fail "apt-get install $PACKAGE from it"; }
    [ "$(dpkg-query -W -f '${Version}' "$PACKAGE")" = "$parent_version" ] || fail "apt installed $(dpkg-query -W -f '${Version}' "$PACKAGE")"
    repository "$dir/new"
    out=$(apt-get "${apt[@]}" update 2>&1) || { echo "$out"; fail "apt-get update from this release's repository"; }
    out=$(DEBIAN_FRONTEND=noninteractive apt-get "${apt[@]}" upgrade -y 2>&1) || { echo "$out"; fail "apt-get upgrade"; }
    grep -q "^1 upgraded, 0 newly installed" <<<"$out" || { echo "$out"; fail "apt did not take $this as an upgrade"; }
    [ "$(dpkg-query -W -f '${Version}' "$PACKAGE")" = "$this" ] || fail "after apt-get upgrade dpkg lists $(dpkg-query -W -f '${Version}' "$PACKAGE")"
    dpkg -P "$PACKAGE" >/dev/null || fail "dpkg -P after the upgrade"
    say "the commit before, $(git rev-parse --short "$parent"), builds $parent_version: apt-get install from its signed repository"
    say "  (signed-by= the release key), then apt-get upgrade from this commit's: $this, 1 upgraded"

    # What apt must refuse: a Packages file changed after signing, and a repository another key signed.
    cp -a "$dir/new" "$dir/changed"
    echo "X-Changed: after signing" >>"$dir/changed/dists/stable/main/binary-amd64/Packages"
    rm -rf "$dir/lists" && mkdir -p "$dir/lists/partial"
    repository "$dir/changed"
    if out=$(apt-get "${apt[@]}" update 2>&1) && ! grep -q '^[EW]:' <<<"$out"; then
        echo "$out"; fail "apt took a repository whose Packages changed after signing"
    fi
    grep -qiE 'hash sum mismatch|unexpected size' <<<"$out" || { echo "$out"; fail "apt refused the changed repository, but not for its hashes"; }
    HEALTHD_GPG_KEY=$other bash packaging/apt-repository.sh "$dir/other" "$signed"/*.deb >/dev/null
    rm -rf "$dir/lists" && mkdir -p "$dir/lists/partial"
    repository "$dir/other"
    if out=$(apt-get "${apt[@]}" update 2>&1) && ! grep -q '^[EW]:' <<<"$out"; then
        echo "$out"; fail "apt took a repository signed by another key"
    fi
    grep -qE 'NO_PUBKEY|not signed' <<<"$out" || { echo "$out"; fail "apt refused the other key's repository, but not for its signature"; }
    say "apt refuses the repository with a Packages file changed after signing (hash mismatch), and one another key signed"
}

run_check check_apt_repository "$@"
