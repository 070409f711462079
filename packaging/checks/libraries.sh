#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The libraries of both architectures are the same versions of Debian's glibc, GCC runtime and
# liburing. Read from the links themselves, the maps the shipped build trees keep of them: every
# file an arm64 link took from outside its build tree is in the root of Debian's arm64 packages
# (none from the cross toolchain's own libc6-dev-arm64-cross and the like), the package of each
# file linked is looked up (dpkg for amd64, the root's file lists for arm64), and for each source
# package the arm64 version must be the amd64 one. So must the versions the release's SBOMs
# name for its static programs.
check_libraries() {
    need python3 python3
    "$PYTHON" -c 'import debian' 2>/dev/null || need_python_debian
    [ -d "$ARM64_ROOT/control" ] || fail "no arm64 root in $ARM64_ROOT; run make release"
    local out
    out=$("$PYTHON" - "$ARM64_ROOT" "$RELEASE" build-static:build-static-arm64 "$DIST:build-dist-arm64" <<'PY'
import glob, json, os, re, sys, urllib.parse
sys.path.insert(0, "packaging")
from sbom_check import Packages, linked_files

root, release, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
packages = Packages(root)
real_root = os.path.realpath(root)
COMPARED = ("glibc", "gcc-12", "liburing")
failures = []

def loaded_outside(tree, program):
    """Every file the link of `program` loaded from outside `tree`, used or not."""
    tree = os.path.realpath(tree)
    with open(os.path.join(tree, f"{program}.map"), encoding="utf-8") as f:
        names = re.findall(r"^LOAD (\S+)$", f.read(), re.M)
    full = (os.path.normpath(os.path.join(tree, n)) for n in names)
    return sorted({p for p in full if not p.startswith(tree + "/")})

for pair in pairs:
    native, cross = pair.split(":")
    for program in ("health-server", "health-probe"):
        strays = [p for p in loaded_outside(cross, program) if not os.path.realpath(p).startswith(real_root + "/")]
        if strays:
            failures.append(f"{cross}/{program}: linked from outside the arm64 root: {', '.join(strays)}")
        versions = {}
        for arch, tree in (("amd64", native), ("arm64", cross)):
            for path in linked_files(tree, program):
                version, source = packages.info(packages.owner(path, arch), arch)
                versions.setdefault(source, {}).setdefault(arch, set()).add(version)
        for source in COMPARED:
            got = versions.get(source, {})
            if program == "health-probe" and source == "liburing" and not got:
                continue  # the probe has no io_uring loop
            amd64, arm64 = sorted(got.get("amd64", [])), sorted(got.get("arm64", []))
            if not amd64 or amd64 != arm64:
                failures.append(f"{program} ({native} / {cross}): {source} {' '.join(amd64) or 'none'} for amd64, "
                                f"{' '.join(arm64) or 'none'} for arm64")
            else:
                print(f"{program} ({native}, {cross}): {source} {amd64[0]} on both")

# The release's static programs' documents, by the source packages their purls name.
documents = {}
for path in sorted(glob.glob(os.path.join(release, "health-*-linux-*.spdx.json"))):
    match = re.search(r"(health-server|health-probe)-.+-linux-(amd64|arm64)\.spdx\.json$", path)
    if not match:
        continue
    doc = json.load(open(path, encoding="utf-8"))
    linked = {r["relatedSpdxElement"] for r in doc["relationships"] if r["relationshipType"] == "STATIC_LINK"}
    named = {}
    for package in doc["packages"]:
        if package["SPDXID"] in linked:
            locator = package["externalRefs"][0]["referenceLocator"]
            query = dict(kv.split("=", 1) for kv in locator.split("?", 1)[1].split("&"))
            named[urllib.parse.unquote(query.get("upstream", package["name"]))] = package["versionInfo"]
    documents.setdefault(match.group(1), {})[match.group(2)] = named
for program, by_arch in sorted(documents.items()):
    if by_arch.get("amd64") != by_arch.get("arm64"):
        failures.append(f"the SBOMs of {program} name {by_arch.get('amd64')} for amd64, {by_arch.get('arm64')} for arm64")
    else:
        print(f"the SBOMs of {program}: " + ", ".join(f"{s} {v}" for s, v in sorted(by_arch["amd64"].items())) + " on both")
for failure in failures:
    print(f"FAIL {failure}")
sys.exit(1 if failures else 0)
PY
) || { grep '^FAIL' <<<"$out" | sed 's/^FAIL /    FAIL: /' >&2; fail "the arm64 libraries are not the amd64 ones"; }
    sed 's/^/    /' <<<"$out"
}

run_check check_libraries "$@"
