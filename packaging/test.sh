#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks of what an operator installs: the `make install` tree, the release (its files,
# checksums, SBOMs, apt repository and signatures), the Debian packages of both architectures
# (contents, dependencies, lintian; the amd64 one installed, served from, upgraded to a newer
# version, to the next commit's from a signed repository, and removed; the arm64 one's programs
# run under qemu-user), the systemd unit (its settings, systemd-analyze, the system calls the
# server makes against the unit's filter), the static programs of both architectures in an empty
# root, the container images (configs, labels, files, running them), the Kubernetes examples,
# HAProxy's check against the server, and the release made again elsewhere, which must give the
# same bytes.
#
# Each check is a file of its own in packaging/checks/, runnable alone (bash
# packaging/checks/NAME.sh); what they share is packaging/checks/lib.sh. This runs them in turn,
# one line for each check's outcome, and the total last.
#
# Needs root: the checks install and remove the package, enter chroots and make network
# namespaces of their own, so every server they start listens on a private loopback and port
# 8080 on the host is never touched. Tools that are missing are installed with apt-get; a check
# whose tool cannot be had says so and is skipped. `make test-packaging` builds what they check
# first: the release in $RELEASE (make release), whose build trees ($DIST, ...) the install
# checks use.
#
#   packaging/test.sh [CHECK...]     all checks, or the ones named
set -euo pipefail
cd "$(dirname "$0")/.."
CHECKS=(install release sbom deb-contents lintian unit unit-syscalls maintainer-scripts deb-install deb-upgrade
    apt-repository deb-arm64 libraries static image kubernetes haproxy reproducible)
# The exit status of a check that could not run here.
SKIP=77

[ $# -gt 0 ] && CHECKS=("$@")
passed=0 failed=0 skipped=0
start=$(date +%s)
for name in "${CHECKS[@]}"; do
    [ -f "packaging/checks/$name.sh" ] || { echo "packaging: no check named $name" >&2; exit 2; }
    echo "packaging: $name"
    began=$(date +%s)
    rc=0
    bash "packaging/checks/$name.sh" || rc=$?
    took=$(($(date +%s) - began))
    case $rc in
    0) passed=$((passed + 1)) && echo "packaging: $name passed ($took s)" ;;
    "$SKIP") skipped=$((skipped + 1)) && echo "packaging: $name skipped" ;;
    *) failed=$((failed + 1)) && echo "packaging: $name FAILED ($took s)" ;;
    esac
done
echo "packaging checks took $(($(date +%s) - start)) s"
echo "packaging: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
