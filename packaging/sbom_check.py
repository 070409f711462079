#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the SPDX 2.3 JSON documents of a release against their artifacts and this machine's
packages, apart from packaging/sbom.py so that a fault in the generator is not repeated here.

Usage: packaging/sbom_check.py [--arm64-packages FILE] [--licence-list IDS.json EXCEPTIONS.json]
                               ARTIFACT.spdx.json...

Each document is ARTIFACT.spdx.json beside its artifact, and the artifact's name says what it is
(PROGRAM-VERSION-linux-ARCH, health-server_VERSION_ARCH.deb, health-server-VERSION-linux-ARCH-
docker.tar, health-server-VERSION-oci.tar for both platforms). Checked: the fields SPDX 2.3
requires and the values they may take, that every identifier a relationship names is there and
every package is reached from the document, that every LicenseRef is given its text (and, with
--licence-list, every other licence identifier is on SPDX's list), the artifact's SHA-256, and
that the libraries are exactly those linked or depended on, with the versions dpkg-query (or the
arm64 list, for what cmake/arm64-deps.sh unpacked) gives. An image's programs must be the
release's static programs, byte for byte, when those are beside it.

Prints one line per document; exits 1 if any document fails.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

ARCHES = ("amd64", "arm64")
# The libraries each program is linked with, and the Debian package each comes from per
# architecture; written out again here on purpose.
LINKED = {
    "health-server": {"glibc", "libstdc++", "libgcc", "liburing"},
    "health-probe": {"glibc", "libstdc++", "libgcc"},
}
FROM = {
    "amd64": {"glibc": "libc6-dev", "libstdc++": "libstdc++-12-dev", "libgcc": "libgcc-12-dev",
              "liburing": "liburing-dev"},
    "arm64": {"glibc": "libc6-dev-arm64-cross", "libstdc++": "libstdc++-12-dev-arm64-cross",
              "libgcc": "libgcc-12-dev-arm64-cross", "liburing": "liburing-dev"},
}
UNPACKED = {("liburing-dev", "arm64"), ("liburing2", "arm64")}

PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE", "FIRMWARE",
            "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
# SPDX has many more; these are the ones that say what a release's artifacts are made of, and any
# other would be a mistake here.
RELATIONSHIPS = {"DESCRIBES", "CONTAINS", "STATIC_LINK", "DEPENDS_ON"}
SPDX_ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
CREATED = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")
SUPPLIER = re.compile(r"(Person|Organization): .+|NOASSERTION")
PURL = re.compile(r"pkg:deb/debian/([^@?#]+)@([^?#]+)\?([^#]+)")


class Invalid(Exception):
    pass


def require(condition, message):
    if not condition:
        raise Invalid(message)


def kind_of(name):
    """(kind, program or None, version, arches) from an artifact's release name."""
    for pattern, kind in ((r"(health-server|health-probe)-(.+)-linux-(amd64|arm64)", "static"),
                          (r"(health-server)_(.+)_(amd64|arm64)\.deb", "deb"),
                          (r"(health-server)-(.+)-linux-(amd64|arm64)-docker\.tar", "image"),
                          (r"(health-server)-(.+)-oci\.tar", "image")):
        match = re.fullmatch(pattern, name)
        if match:
            arches = [match.group(3)] if match.lastindex == 3 else list(ARCHES)
            return kind, match.group(1), match.group(2), arches
    raise Invalid(f"{name} is not a release artifact's name")


class Versions:
    def __init__(self, arm64_packages):
        self.arm64_packages = arm64_packages

    def get(self, package, arch):
        if (package, arch) in UNPACKED:
            with open(self.arm64_packages, encoding="utf-8") as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    if fields[0] == package and fields[2] == arch:
                        return fields[1]
            raise Invalid(f"{self.arm64_packages} lists no {package} for {arch}")
        # The cross packages are of architecture "all", and have no :arm64 to ask for.
        name = package if package.endswith("-cross") else f"{package}:{arch}"
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True)
        require(out.returncode == 0 and out.stdout, f"dpkg-query knows no {name}")
        return out.stdout


def licence_ids(expression):
    """The licence and exception identifiers of an SPDX expression, or Invalid if it does not parse."""
    tokens = re.findall(r"\(|\)|[^\s()]+", expression)
    licences, exceptions, depth, expect_operand, after_with = [], [], 0, True, False
    for token in tokens:
        if token == "(":
            require(expect_operand, f"misplaced '(' in {expression!r}")
            depth += 1
        elif token == ")":
            require(not expect_operand and depth > 0, f"misplaced ')' in {expression!r}")
            depth -= 1
        elif token in ("AND", "OR", "WITH"):
            require(not expect_operand, f"misplaced {token} in {expression!r}")
            expect_operand, after_with = True, token == "WITH"
        else:
            require(expect_operand and re.fullmatch(r"[A-Za-z0-9.+-]+", token), f"bad term {token!r} in {expression!r}")
            (exceptions if after_with else licences).append(token)
            expect_operand, after_with = False, False
    require(tokens and not expect_operand and depth == 0, f"incomplete licence expression {expression!r}")
    return licences, exceptions


def check_licence(value, refs, lists, where):
    if value in ("NONE", "NOASSERTION"):
        return
    licences, exceptions = licence_ids(value)
    for licence in licences:
        if licence.startswith("LicenseRef-"):
            require(licence in refs, f"{where}: {licence} has no hasExtractedLicensingInfos entry")
        elif lists:
            require(licence in lists[0], f"{where}: {licence} is not on SPDX's licence list")
    for exception in exceptions:
        require(not lists or exception in lists[1], f"{where}: {exception} is not on SPDX's exception list")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def purl_of(package):
    refs = [r for r in package.get("externalRefs", []) if r.get("referenceType") == "purl"]
    require(len(refs) == 1 and refs[0].get("referenceCategory") == "PACKAGE-MANAGER",
            f"{package['SPDXID']} has no single PACKAGE-MANAGER purl")
    match = PURL.fullmatch(refs[0]["referenceLocator"])
    require(match, f"{package['SPDXID']}: not a Debian purl: {refs[0]['referenceLocator']}")
    qualifiers = dict(q.split("=", 1) for q in match.group(3).split("&"))
    require(list(qualifiers) == sorted(qualifiers), f"{package['SPDXID']}: purl qualifiers are not sorted")
    return urllib.parse.unquote(match.group(1)), urllib.parse.unquote(match.group(2)), qualifiers


def check_structure(doc, name, digest, version, lists):
    """What any SPDX 2.3 document of ours must hold; returns its packages by SPDXID and the one it
    describes."""
    for field, value in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT"),
                         ("name", name)):
        require(doc.get(field) == value, f"{field} is {doc.get(field)!r}, not {value!r}")
    require(doc.get("documentNamespace") == f"https://healthd.invalid/spdx/{name}-{digest}",
            f"documentNamespace {doc.get('documentNamespace')!r} is not the artifact's name and digest")
    info = doc.get("creationInfo", {})
    require(CREATED.fullmatch(str(info.get("created"))), f"creationInfo.created {info.get('created')!r}")
    creators = info.get("creators", [])
    require(f"Tool: healthd-sbom-{version}" in creators and any(c.startswith("Organization: ") for c in creators),
            f"creators {creators}")

    refs = {}
    for entry in doc.get("hasExtractedLicensingInfos", []):
        require(re.fullmatch(r"LicenseRef-[A-Za-z0-9.-]+", entry.get("licenseId", "")) and entry.get("extractedText"),
                f"extracted licence {entry.get('licenseId')!r} without an identifier or a text")
        refs[entry["licenseId"]] = entry
    packages = {}
    for package in doc.get("packages", []):
        ident = package.get("SPDXID", "")
        require(SPDX_ID.fullmatch(ident) and ident not in packages, f"package identifier {ident!r}")
        packages[ident] = package
        for field in ("name", "versionInfo", "downloadLocation", "supplier", "licenseConcluded", "licenseDeclared"):
            require(isinstance(package.get(field), str) and package[field], f"{ident} has no {field}")
        # Files analysed would need a verification code and the files themselves.
        require(package.get("filesAnalyzed") is False, f"{ident}: filesAnalyzed is not false")
        require(SUPPLIER.fullmatch(package["supplier"]), f"{ident}: supplier {package['supplier']!r}")
        require(package.get("primaryPackagePurpose") in PURPOSES, f"{ident}: purpose {package.get('primaryPackagePurpose')!r}")
        for checksum in package.get("checksums", []):
            require(checksum.get("algorithm") == "SHA256" and re.fullmatch(r"[0-9a-f]{64}", checksum.get("checksumValue", "")),
                    f"{ident}: checksum {checksum}")
        for field in ("licenseConcluded", "licenseDeclared"):
            check_licence(package[field], refs, lists, f"{ident} {field}")
    used = {i for p in packages.values() for f in ("licenseConcluded", "licenseDeclared")
            for i in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", p[f])}
    require(used == set(refs), f"extracted licences not used: {sorted(set(refs) - used)}")

    edges = {}
    described = []
    for relationship in doc.get("relationships", []):
        a, kind, b = (relationship.get(k) for k in ("spdxElementId", "relationshipType", "relatedSpdxElement"))
        require(kind in RELATIONSHIPS, f"relationship type {kind!r}")
        for end in (a, b):
            require(end == "SPDXRef-DOCUMENT" or end in packages, f"relationship {a} {kind} {b} names {end}, which is not there")
        if kind == "DESCRIBES" and a == "SPDXRef-DOCUMENT":
            described.append(b)
        edges.setdefault(a, []).append((kind, b))
    require(len(described) == 1, f"the document DESCRIBES {described}, not one package")
    reached, todo = set(), ["SPDXRef-DOCUMENT"]
    while todo:
        for _, b in edges.get(todo.pop(), []):
            if b not in reached:
                reached.add(b)
                todo.append(b)
    require(reached >= set(packages), f"packages nothing leads to: {sorted(set(packages) - reached)}")

    artifact = packages[described[0]]
    require(artifact.get("checksums") == [{"algorithm": "SHA256", "checksumValue": digest}],
            f"{described[0]}'s SHA-256 is not the artifact's ({digest})")
    require(artifact["licenseDeclared"] == "Apache-2.0" and artifact["versionInfo"] == version,
            f"{described[0]}: licence {artifact['licenseDeclared']}, version {artifact['versionInfo']}")
    return packages, edges, described[0]


def targets(packages, edges, ident, kind):
    return [packages[b] for k, b in edges.get(ident, []) if k == kind]


def check_linked(packages, edges, ident, program, versions):
    """A program's STATIC_LINK libraries: exactly the ones it is built with, each Debian's package
    for one architecture at the version installed. Returns that architecture."""
    libraries = targets(packages, edges, ident, "STATIC_LINK")
    names = {p["name"] for p in libraries}
    require(names == LINKED[program], f"{program} STATIC_LINKs {sorted(names)}, not {sorted(LINKED[program])}")
    arches = set()
    for library in libraries:
        package, version, qualifiers = purl_of(library)
        # liburing-dev is the same name for both; the cross packages are all "all".
        candidates = [a for a in ARCHES if FROM[a][library["name"]] == package and qualifiers.get("arch") in (a, "all")]
        require(len(candidates) == 1, f"{program}'s {library['name']} is from {package} for {qualifiers.get('arch')}, "
                                      "which it is not built with")
        arch = candidates[0]
        arches.add(arch)
        expected = versions.get(package, arch)
        require(library["versionInfo"] == version == expected,
                f"{library['name']} ({package}) is {library['versionInfo']} in the document, {expected} here")
        require(library["supplier"] == "Organization: Debian", f"{library['name']}: supplier {library['supplier']}")
    require(len(arches) == 1, f"{program} links libraries of {sorted(arches)}")
    return arches.pop()


def check_document(path, versions, lists):
    artifact_path = path[: -len(".spdx.json")]
    name = os.path.basename(artifact_path)
    require(path.endswith(".spdx.json") and os.path.isfile(artifact_path), f"no artifact beside {path}")
    kind, program, version, arches = kind_of(name)
    with open(path, encoding="utf-8") as f:
        try:
            doc = json.load(f)
        except json.JSONDecodeError as e:
            raise Invalid(f"not JSON: {e}")
    packages, edges, artifact = check_structure(doc, name, sha256_of(artifact_path), version, lists)
    purpose = packages[artifact]["primaryPackagePurpose"]

    if kind == "static":
        require(purpose == "APPLICATION" and packages[artifact]["name"] == program, f"{artifact}: {purpose}")
        linked_arch = check_linked(packages, edges, artifact, program, versions)
        require(linked_arch == arches[0], f"a program for {arches[0]} links {linked_arch}'s libraries")
        return f"{program} for {arches[0]}, {len(LINKED[program])} libraries linked"

    if kind == "deb":
        require(purpose == "INSTALL", f"{artifact}: {purpose}")
        out = subprocess.run(["dpkg-deb", "-f", artifact_path, "Depends"], capture_output=True, text=True, check=True)
        depends = sorted(entry.split("(")[0].strip() for entry in out.stdout.split(","))
        dependencies = targets(packages, edges, artifact, "DEPENDS_ON")
        require(sorted(p["name"] for p in dependencies) == depends,
                f"DEPENDS_ON {sorted(p['name'] for p in dependencies)}, Depends names {depends}")
        for dependency in dependencies:
            package, purl_version, _ = purl_of(dependency)
            # What the programs were linked against: the package itself, or for arm64 the
            # unpacked one or else the cross toolchain's copy of it.
            built = dependency["name"]
            if arches[0] != "amd64" and (built, arches[0]) not in UNPACKED:
                built = f"{built}-{arches[0]}-cross"
            expected = versions.get(built, arches[0])
            require(package == built and dependency["versionInfo"] == purl_version == expected,
                    f"{dependency['name']} is {package} {dependency['versionInfo']} in the document, {built} {expected} here")
        return f"depends on {', '.join(depends)}"

    require(purpose == "CONTAINER", f"{artifact}: {purpose}")
    contained = {}
    for ident in [b for k, b in edges.get(artifact, []) if k == "CONTAINS"]:
        package = packages[ident]
        require(package["name"] in LINKED, f"the image holds {package['name']}")
        arch = check_linked(packages, edges, ident, package["name"], versions)
        require((package["name"], arch) not in contained, f"two {package['name']} for {arch}")
        contained[(package["name"], arch)] = package
    expected = {(p, a) for p in LINKED for a in arches}
    require(set(contained) == expected, f"the image holds {sorted(contained)}, not {sorted(expected)}")
    same = 0
    for (program, arch), package in sorted(contained.items()):
        static = os.path.join(os.path.dirname(artifact_path), f"{program}-{version}-linux-{arch}")
        if os.path.isfile(static):
            require(package["checksums"] == [{"algorithm": "SHA256", "checksumValue": sha256_of(static)}],
                    f"the image's {program} for {arch} is not {os.path.basename(static)}")
            same += 1
    return f"{len(contained)} programs for {', '.join(arches)}, {same} of them the release's static programs"


def main():
    parser = argparse.ArgumentParser(description="Checks a release's SPDX documents.")
    parser.add_argument("--arm64-packages", default="build-arm64-deps/packages.tsv")
    parser.add_argument("--licence-list", nargs=2, metavar=("IDS", "EXCEPTIONS"))
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    lists = None
    if args.licence_list:
        lists = tuple(set(json.load(open(p, encoding="utf-8"))) for p in args.licence_list)
    versions = Versions(args.arm64_packages)
    failed = 0
    for path in args.documents:
        try:
            print(f"ok {os.path.basename(path)}: {check_document(path, versions, lists)}")
        except (Invalid, OSError, KeyError, TypeError, AttributeError, ValueError) as e:
            print(f"FAIL {os.path.basename(path)}: {e}")
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
