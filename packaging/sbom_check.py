#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the SPDX 2.3 JSON documents of a release against their artifacts, the build trees they
came from and this machine's packages, apart from packaging/sbom.py so that a fault in the
generator is not repeated here.

Usage: packaging/sbom_check.py [--arm64-root DIR] [--static-tree ARCH=DIR] [--deb-tree ARCH=DIR]
                               [--licence-list IDS.json EXCEPTIONS.json] ARTIFACT.spdx.json...

Each document is ARTIFACT.spdx.json beside its artifact, and the artifact's name says what it is
(PROGRAM-VERSION-linux-ARCH, health-server_VERSION_ARCH.deb, health-server-VERSION-linux-ARCH-
docker.tar, health-server-VERSION-oci.tar for both platforms). Checked: the fields SPDX 2.3
requires and the values they may take, that every identifier a relationship names is there and
every package is reached from the document, that every LicenseRef is given its text (and, with
--licence-list, every other licence identifier is on SPDX's list), the artifact's SHA-256; that a
program links exactly the packages that own the files its link map names (build trees:
build-static, build-static-arm64 unless given), at the versions dpkg-query or the arm64 root's
control data give, with the compiler the tree records as its build tool; and that a .deb depends
on exactly what its Depends line names, with its ranges. An image's programs must be the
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

from debian import deb822

ARCHES = ("amd64", "arm64")
PROGRAMS = ("health-server", "health-probe")

PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE", "FIRMWARE",
            "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
# SPDX has many more; these are the ones that say what a release's artifacts are made of, and any
# other would be a mistake here.
RELATIONSHIPS = {"DESCRIBES", "CONTAINS", "STATIC_LINK", "DEPENDS_ON", "BUILD_TOOL_OF"}
SPDX_ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
CREATED = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")
SUPPLIER = re.compile(r"(Person|Organization): .+|NOASSERTION")
PURL = re.compile(r"pkg:deb/debian/([^@?#]+)(?:@([^?#]+))?\?([^#]+)")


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


class Packages:
    """Package versions, sources and file owners: dpkg's for amd64, the arm64 root's for arm64."""

    def __init__(self, arm64_root):
        self.root = os.path.realpath(arm64_root)
        self.arm64 = None

    def _arm64(self):
        if self.arm64 is None:
            self.arm64 = {"control": {}, "files": {}}
            base = os.path.join(self.root, "control")
            require(os.path.isdir(base), f"no arm64 root at {self.root}")
            for name in sorted(os.listdir(base)):
                with open(os.path.join(base, name, "control"), encoding="utf-8") as f:
                    self.arm64["control"][name] = deb822.Deb822(f)
                with open(os.path.join(base, name, "files"), encoding="utf-8") as f:
                    for line in f.read().splitlines():
                        self.arm64["files"][line] = name
        return self.arm64

    def info(self, package, arch):
        """(version, source) of `package` for `arch`."""
        if arch == "arm64":
            control = self._arm64()["control"].get(package)
            require(control is not None, f"the arm64 root holds no {package}")
            return control["Version"], control.get("Source", package).split(" ")[0]
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${source:Package}", f"{package}:{arch}"],
                             capture_output=True, text=True)
        if out.returncode != 0 or not out.stdout:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${source:Package}", package],
                                 capture_output=True, text=True)
        require(out.returncode == 0 and out.stdout, f"dpkg-query knows no {package}")
        version, source = out.stdout.split("\t")
        return version, source

    def owner(self, path, arch):
        if arch == "arm64":
            real = os.path.realpath(path)
            require(real.startswith(self.root + "/"), f"the arm64 link took {path}, from outside the arm64 root")
            owner = self._arm64()["files"].get("/" + os.path.relpath(real, self.root))
            require(owner, f"no package of the arm64 root holds {path}")
            return owner
        for candidate in (path, os.path.realpath(path)):
            out = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if out.returncode == 0:
                return out.stdout.split(":")[0]
            if candidate.startswith("/usr/lib/"):
                out = subprocess.run(["dpkg", "-S", candidate[4:]], capture_output=True, text=True)
                if out.returncode == 0:
                    return out.stdout.split(":")[0]
        raise Invalid(f"no package owns {path}")


def linked_files(tree, program):
    """The files from outside `tree` that the link of `program` took in, read from its map: the
    objects and the archives that gave a member ("(member)" after the archive's path)."""
    path = os.path.join(tree, f"{program}.map")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    loads = re.findall(r"^LOAD (\S+)$", text, re.M)
    used = set(re.findall(r"^(\S+\.a)\([^)]+\)", text.split("\nDiscarded input sections")[0], re.M))
    tree = os.path.realpath(tree)
    files = set()
    for name in loads:
        full = os.path.normpath(os.path.join(tree, name))
        if name == "stubs" or full.startswith(tree + "/") or (name.endswith(".a") and name not in used):
            continue
        files.add(full)
    return files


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
    version = urllib.parse.unquote(match.group(2)) if match.group(2) else None
    qualifiers = {k: urllib.parse.unquote(v) for k, v in qualifiers.items()}
    return urllib.parse.unquote(match.group(1)), version, qualifiers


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
        for field in ("name", "downloadLocation", "supplier", "licenseConcluded", "licenseDeclared"):
            require(isinstance(package.get(field), str) and package[field], f"{ident} has no {field}")
        # SPDX 2.3 makes versionInfo optional; when it is there it says something.
        require("versionInfo" not in package or (isinstance(package["versionInfo"], str) and package["versionInfo"]),
                f"{ident} has an empty versionInfo")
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
    # Either way round: a build tool is related to what it built (BUILD_TOOL_OF), not from it.
    linked = {}
    for a, out in edges.items():
        for _, b in out:
            linked.setdefault(a, []).append(b)
            linked.setdefault(b, []).append(a)
    reached, todo = set(), ["SPDXRef-DOCUMENT"]
    while todo:
        for b in linked.get(todo.pop(), []):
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


def check_compiler(packages, edges, ident, tree, versions):
    """The one BUILD_TOOL_OF `ident`: the package owning the compiler `tree` ran, at its version."""
    tools = [packages[a] for a, out in edges.items() for k, b in out if k == "BUILD_TOOL_OF" and b == ident]
    require(len(tools) == 1, f"{ident} has {len(tools)} build tools, not the one compiler")
    with open(os.path.join(tree, "compiler.txt"), encoding="utf-8") as f:
        compiler = os.path.realpath(f.read().strip())
    owner = versions.owner(compiler, "amd64")
    version, _ = versions.info(owner, "amd64")
    name, purl_version, _ = purl_of(tools[0])
    require(tools[0]["name"] == name == owner and tools[0].get("versionInfo") == purl_version == version,
            f"the compiler is {tools[0]['name']} {tools[0].get('versionInfo')} in the document, {owner} {version} ran ({compiler})")


def check_linked(packages, edges, ident, program, arch, tree, versions):
    """A program's STATIC_LINK packages: exactly those that own what its link took in, each for
    `arch` at the version there is here, with its source package."""
    libraries = targets(packages, edges, ident, "STATIC_LINK")
    expected = {versions.owner(path, arch) for path in linked_files(tree, program)}
    names = {p["name"] for p in libraries}
    require(names == expected, f"{program} for {arch} STATIC_LINKs {sorted(names)}; its link took files of {sorted(expected)}")
    for library in libraries:
        package, version, qualifiers = purl_of(library)
        expected_version, source = versions.info(package, arch)
        require(package == library["name"] and qualifiers.get("arch") == arch,
                f"{library['name']}: purl names {package} for {qualifiers.get('arch')}, not {library['name']} for {arch}")
        require(library.get("versionInfo") == version == expected_version,
                f"{library['name']} is {library.get('versionInfo')} in the document, {expected_version} here")
        require(qualifiers.get("upstream", package) == source,
                f"{library['name']} is built from {source}; the purl says {qualifiers.get('upstream', package)}")
        require(library["supplier"] == "Organization: Debian", f"{library['name']}: supplier {library['supplier']}")
    check_compiler(packages, edges, ident, tree, versions)
    return sorted(expected)


def tree_of(trees, arch):
    require(arch in trees, f"no build tree for {arch}")
    return trees[arch]


def check_document(path, versions, lists, static_trees, deb_trees):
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
        tree = tree_of(static_trees, arches[0])
        require(sha256_of(os.path.join(tree, program)) == sha256_of(artifact_path),
                f"{name} is not {tree}/{program}, whose link map it was checked against")
        linked = check_linked(packages, edges, artifact, program, arches[0], tree, versions)
        return f"{program} for {arches[0]} links {', '.join(linked)}"

    if kind == "deb":
        require(purpose == "INSTALL", f"{artifact}: {purpose}")
        out = subprocess.run(["dpkg-deb", "-f", artifact_path, "Depends"], capture_output=True, text=True, check=True)
        relations = deb822.PkgRelation.parse_relations(out.stdout.strip())
        depends = {r[0]["name"]: deb822.PkgRelation.str([r]) for r in relations}
        dependencies = targets(packages, edges, artifact, "DEPENDS_ON")
        require(sorted(p["name"] for p in dependencies) == sorted(depends),
                f"DEPENDS_ON {sorted(p['name'] for p in dependencies)}, Depends names {sorted(depends)}")
        for dependency in dependencies:
            package, purl_version, qualifiers = purl_of(dependency)
            # Any version in the range serves: the document names the range, not one version.
            require(package == dependency["name"] and purl_version is None and "versionInfo" not in dependency,
                    f"{dependency['name']}: a version of its own where Depends gives {depends[dependency['name']]}")
            require(qualifiers.get("arch") == arches[0], f"{dependency['name']} is for {qualifiers.get('arch')}")
            require(dependency.get("comment", "").startswith(f"Depends: {depends[dependency['name']]};"),
                    f"{dependency['name']}: the comment does not give Depends' {depends[dependency['name']]}")
            _, source = versions.info(package, arches[0])
            require(qualifiers.get("upstream", package) == source, f"{package} is built from {source}")
        check_compiler(packages, edges, artifact, tree_of(deb_trees, arches[0]), versions)
        return f"depends on {', '.join(depends.values())}"

    require(purpose == "CONTAINER", f"{artifact}: {purpose}")
    contained = {}
    for ident in [b for k, b in edges.get(artifact, []) if k == "CONTAINS"]:
        package = packages[ident]
        require(package["name"] in PROGRAMS, f"the image holds {package['name']}")
        arch = next((a for a in arches if package.get("comment", "").endswith(f"linux/{a} image")), None)
        require(arch is not None, f"{ident}: for which platform is not said")
        tree = tree_of(static_trees, arch)
        require(package["checksums"] == [{"algorithm": "SHA256", "checksumValue": sha256_of(os.path.join(tree, package["name"]))}],
                f"the image's {package['name']} for {arch} is not {tree}/{package['name']}")
        check_linked(packages, edges, ident, package["name"], arch, tree, versions)
        require((package["name"], arch) not in contained, f"two {package['name']} for {arch}")
        contained[(package["name"], arch)] = package
    expected = {(p, a) for p in PROGRAMS for a in arches}
    require(set(contained) == expected, f"the image holds {sorted(contained)}, not {sorted(expected)}")
    same = 0
    for (program, arch), package in sorted(contained.items()):
        static = os.path.join(os.path.dirname(artifact_path), f"{program}-{version}-linux-{arch}")
        if os.path.isfile(static):
            require(package["checksums"] == [{"algorithm": "SHA256", "checksumValue": sha256_of(static)}],
                    f"the image's {program} for {arch} is not {os.path.basename(static)}")
            same += 1
    return f"{len(contained)} programs for {', '.join(arches)}, {same} of them the release's static programs"


def trees_from(values, defaults):
    trees = dict(defaults)
    for value in values or []:
        arch, _, path = value.partition("=")
        trees[arch] = path
    return trees


def main():
    parser = argparse.ArgumentParser(description="Checks a release's SPDX documents.")
    parser.add_argument("--arm64-root", default="build-arm64-deps")
    parser.add_argument("--static-tree", action="append", metavar="ARCH=DIR")
    parser.add_argument("--deb-tree", action="append", metavar="ARCH=DIR")
    parser.add_argument("--licence-list", nargs=2, metavar=("IDS", "EXCEPTIONS"))
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    lists = None
    if args.licence_list:
        lists = tuple(set(json.load(open(p, encoding="utf-8"))) for p in args.licence_list)
    versions = Packages(args.arm64_root)
    static_trees = trees_from(args.static_tree, {"amd64": "build-static", "arm64": "build-static-arm64"})
    deb_trees = trees_from(args.deb_tree, {"amd64": "build-dist", "arm64": "build-dist-arm64"})
    failed = 0
    for path in args.documents:
        try:
            print(f"ok {os.path.basename(path)}: {check_document(path, versions, lists, static_trees, deb_trees)}")
        except (Invalid, OSError, KeyError, TypeError, AttributeError, ValueError) as e:
            print(f"FAIL {os.path.basename(path)}: {e}")
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
