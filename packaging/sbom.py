#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An SPDX 2.3 JSON document for one release artifact: what it is (name, version, SHA-256) and
which of Debian's packages went into it or it depends on, each with its Debian version, a purl
and the licence Debian's copyright file gives it.

Usage: packaging/sbom.py --kind static|deb|image --arch ARCH[,ARCH] --version VERSION
                         [--arm64-packages FILE] --out FILE ARTIFACT

  --kind static   ARTIFACT is one static program, PROGRAM-VERSION-linux-ARCH (health-server or
                  health-probe); it STATIC_LINKs the libraries built into it.
  --kind deb      ARTIFACT is the Debian package; it DEPENDS_ON the packages its Depends names.
  --kind image    ARTIFACT is a Docker or OCI image archive; it CONTAINS the two programs of each
                  platform in --arch (both, for the OCI index), and they STATIC_LINK as above.
  --arch          amd64 or arm64, or both comma-separated for an image archive of both platforms.
  --arm64-packages  the packages cmake/arm64-deps.sh unpacked, one "PACKAGE<TAB>VERSION<TAB>ARCH
                  <TAB>SOURCE" a line (default build-arm64-deps/packages.tsv in the repository);
                  read only for arm64, where liburing comes from it.
  SOURCE_DATE_EPOCH (environment, required) is the document's creation time.

The same artifact, installed packages and SOURCE_DATE_EPOCH give the same bytes: nothing comes
from the clock or the paths given, keys are sorted, lists are in a fixed order. Anything that
cannot be known for certain (a package not installed, liburing missing from the arm64 list, a
copyright file that no longer reads as reviewed) stops it with one line on standard error and
status 1, and no document is written.
"""
import argparse
import fnmatch
import hashlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tarfile
import time
import urllib.parse

ORGANIZATION = "healthd maintainers"
# packaging/debian/copyright says the same.
COPYRIGHT = "2026 healthd maintainers"
LICENSE = "Apache-2.0"
# The project has no domain of its own; .invalid never resolves and is nobody else's, and the
# artifact's name and digest make each document's namespace its own.
NAMESPACE_BASE = "https://healthd.invalid/spdx/"
ARCHES = ("amd64", "arm64")
PROGRAMS = ("health-server", "health-probe")

# What each program links statically. The probe is built from its own sources alone (no io/
# layer), so it has no liburing in it; the .deb's probe shows the same, it needs no liburing.so.2.
STATIC_LINKS = {
    "health-server": ("glibc", "libstdc++", "libgcc", "liburing"),
    "health-probe": ("glibc", "libstdc++", "libgcc"),
}

# The Debian package each library of a static program comes from. arm64 is cross-built with
# Debian's aarch64 toolchain, whose libraries are packages of their own (architecture "all");
# its liburing is unpacked by cmake/arm64-deps.sh, never installed, so only its list knows it.
STATIC_PACKAGES = {
    ("glibc", "amd64"): "libc6-dev",
    ("libstdc++", "amd64"): "libstdc++-12-dev",
    ("libgcc", "amd64"): "libgcc-12-dev",
    ("liburing", "amd64"): "liburing-dev",
    ("glibc", "arm64"): "libc6-dev-arm64-cross",
    ("libstdc++", "arm64"): "libstdc++-12-dev-arm64-cross",
    ("libgcc", "arm64"): "libgcc-12-dev-arm64-cross",
    ("liburing", "arm64"): "liburing-dev",
}
UNPACKED_ONLY = {("liburing", "arm64")}

# The library that each package the .deb may depend on holds, for its licence.
RUNTIME_LIBRARIES = {"libc6": "glibc", "libstdc++6": "libstdc++", "libgcc-s1": "libgcc", "liburing2": "liburing"}

ELF_MACHINES = {62: "amd64", 183: "arm64"}
PT_INTERP = 3


class Failure(Exception):
    pass


# --- what was linked: Debian's packages -------------------------------------------------------


class DebPackage:
    def __init__(self, name, version, arch, source, source_version, copyright_path):
        self.name = name
        self.version = version
        self.arch = arch
        self.source = source
        self.source_version = source_version
        self.copyright_path = copyright_path


def dpkg_query(name, arch):
    """The installed package `name` for `arch` (or architecture "all"), as dpkg knows it."""
    fields = "${db:Status-Abbrev}\t${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}\n"
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", fields, name], capture_output=True, text=True)
    except FileNotFoundError:
        raise Failure("dpkg-query is not there: the packages built in cannot be known")
    for line in out.stdout.splitlines():
        status, package, version, package_arch, source, source_version = line.split("\t")
        # "ii" alone is installed; a removed package that kept its configuration is listed too.
        if status.strip() == "ii" and package_arch in (arch, "all"):
            return DebPackage(package, version, package_arch, source, source_version,
                              f"/usr/share/doc/{package}/copyright")
    raise Failure(f"{name} for {arch} is not installed (dpkg-query -W {name})")


class Unpacked:
    """cmake/arm64-deps.sh's list of the packages it unpacked beside the list itself."""

    def __init__(self, path):
        self.path = path
        self.root = os.path.dirname(os.path.abspath(path))
        self.packages = {}
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError as e:
            raise Failure(f"arm64 packages list {path}: {e.strerror}")
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            fields = line.split("\t")
            if len(fields) != 4 or not all(fields):
                raise Failure(f"{path}:{number}: not PACKAGE<TAB>VERSION<TAB>ARCH<TAB>SOURCE: {line!r}")
            name, version, arch, source = fields
            # dpkg writes a source whose version differs from its binary's as "NAME (VERSION)".
            match = re.fullmatch(r"(\S+) \((\S+)\)", source)
            source, source_version = (match.group(1), match.group(2)) if match else (source, "")
            self.packages[(name, arch)] = (version, source, source_version)

    def get(self, name, arch):
        if (name, arch) not in self.packages:
            return None
        version, source, source_version = self.packages[(name, arch)]
        copyright_path = os.path.join(self.root, "usr/share/doc", name, "copyright")
        if not os.path.isfile(copyright_path):
            # The copyright file is the same for every architecture of one version: the host's
            # stands in for it when the unpacked tree has none.
            try:
                host = dpkg_query(name, host_arch())
            except Failure:
                host = None
            if host is None or host.version != version:
                raise Failure(f"no copyright file for {name} {version} in {self.root} nor on this host")
            copyright_path = host.copyright_path
        return DebPackage(name, version, arch, source, source_version, copyright_path)


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


class Packages:
    """Finds the Debian package of each library, reading the arm64 list only if arm64 needs it."""

    def __init__(self, unpacked_path):
        self.unpacked_path = unpacked_path
        self.unpacked = None

    def _unpacked(self):
        if self.unpacked is None:
            self.unpacked = Unpacked(self.unpacked_path)
        return self.unpacked

    def static(self, library, arch):
        name = STATIC_PACKAGES[(library, arch)]
        if (library, arch) in UNPACKED_ONLY:
            package = self._unpacked().get(name, arch)
            if package is None:
                raise Failure(f"{self.unpacked_path} does not list {name} for {arch}, which {library} came from")
            return package
        return dpkg_query(name, arch)

    def runtime(self, name, arch):
        """The package of `arch` that the .deb's programs were linked against, for `name`."""
        # The build machine's own architecture is installed. Another's was either unpacked
        # (liburing2) or is the cross toolchain's copy of the same libraries (libc6-arm64-cross,
        # ...), which is what the programs were linked against.
        if arch != host_arch():
            package = self._unpacked().get(name, arch)
            if package is not None:
                return package
            return dpkg_query(f"{name}-{arch}-cross", arch)
        return dpkg_query(name, arch)


# --- licences, as Debian's copyright files give them ---------------------------------------------


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}")


# glibc's copyright file is a list of "* heading" sections, one per licence. Each heading seen
# is decided here: the licence of code that is in the libraries, or None for what never reaches
# a Linux program (the utilities, other systems' code, test files, libidn, which left glibc in
# 2.28). A heading not in this table stops the run: the file has changed and wants reading again.
GLIBC_SECTIONS = (
    ("Most of the GNU C library is under the following copyright", "LGPL-2.1-or-later"),
    ("The utilities associated with GNU C library", None),
    ("All code incorporated from 4.4 BSD", "BSD-3-Clause"),  # its third clause was removed
    ("The DNS resolver code, taken from BIND 4.9.5", "LicenseRef-glibc-DEC"),
    ("The ISC portions", "ISC"),
    ("The Sun RPC support", "BSD-3-Clause"),
    ("The following CMU license covers some of the support code for Mach", None),
    ("The file if_ppp.h is under the following CMU license", None),  # a header, no code
    ("The following license covers the files from Intel's", None),  # Itanium only
    ("The files inet/getnameinfo.c and sysdeps/posix/getaddrinfo.c", "LicenseRef-glibc-Inner-Net-2.0"),
    ("The file sunrpc/des_impl.c is copyright Eric Young", "LGPL-2.1-or-later"),
    ("The libidn code", None),
    ("The following notice applies to portions of libidn/nfkc.c", None),
    ("The following applies to portions of libidn/punycode.c", None),
    # Its section also holds posix/runtests.c's notice, a test.
    ("The file inet/rcmd.c is under a UCB copyright", "BSD-3-Clause"),
    ("The posix/rxspencer tests", None),
    ("The file posix/PCRE.tests", None),
    ("Files from Sun fdlibm", "LicenseRef-glibc-SunPro"),
    ("Part of stdio-common/tst-printf.c", None),
    ("Various long double libm functions are copyright Stephen L. Moshier", "LGPL-2.1-or-later"),
)
# Notices that the SPDX licence list of the validators at hand has no identifier for: their text
# goes into the document, taken from the copyright file.
GLIBC_NOTICES = {
    "LicenseRef-glibc-DEC": "Digital Equipment Corporation notice (glibc's BIND resolver)",
    "LicenseRef-glibc-Inner-Net-2.0": "The Inner Net License, Version 2.00 (glibc's getaddrinfo)",
    "LicenseRef-glibc-SunPro": "SunPro notice (glibc's fdlibm functions)",
}


def glibc_licence(path):
    sections = []
    for line in read_text(path).splitlines():
        if line.startswith("* "):
            sections.append([line[2:]])
        elif sections:
            sections[-1].append(line)
    if not sections:
        raise Failure(f"{path} is not glibc's copyright file as reviewed (no '* ' sections)")
    ids, notices = [], {}
    for section in sections:
        heading = section[0]
        decided = [licence for start, licence in GLIBC_SECTIONS if heading.startswith(start)]
        if len(decided) != 1:
            raise Failure(f"{path}: section '{heading}' is not reviewed; decide its licence in packaging/sbom.py")
        licence = decided[0]
        if licence is None:
            continue
        if licence not in ids:
            ids.append(licence)
        if licence in GLIBC_NOTICES:
            notices[licence] = notice_text(section)
    if ids[:1] != ["LGPL-2.1-or-later"]:
        raise Failure(f"{path} no longer starts with glibc's LGPL-2.1-or-later section")
    return " AND ".join(ids), notices


def notice_text(section):
    """A section's notice: what follows its heading paragraph, indentation taken away."""
    lines = section[1:]
    while lines and lines[0].strip():
        lines = lines[1:]
    body = list(lines)
    while body and not body[0].strip():
        body.pop(0)
    while body and not body[-1].strip():
        body.pop()
    indent = min(len(line) - len(line.lstrip()) for line in body if line.strip())
    return "\n".join(line[indent:].rstrip() for line in body) + "\n"


def gcc_licence(path, directory):
    """GCC's runtime libraries: GPL-3.0-or-later with the runtime library exception, for the ones
    the copyright file lists under that exception (libgcc, libstdc++-v3)."""
    lines = read_text(path).splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("The following runtime libraries are licensed")), None)
    if start is None:
        raise Failure(f"{path} no longer lists GCC's runtime libraries under the runtime library exception")
    statement = []
    i = start
    while i < len(lines) and lines[i].strip():
        statement.append(lines[i].strip())
        i += 1
    statement = " ".join(statement)
    if "General Public License (v3 or later) with version 3.1 of the GCC Runtime Library Exception" not in statement:
        raise Failure(f"{path}: the runtime libraries' terms are no longer GPL v3 or later with exception 3.1")
    listed = []
    i += 1
    while i < len(lines) and lines[i].strip():
        if lines[i].lstrip().startswith("- "):
            listed.append(lines[i].lstrip()[2:].split()[0])
        i += 1
    if directory not in listed:
        raise Failure(f"{path} no longer lists {directory} under the runtime library exception")
    if "GCC RUNTIME LIBRARY EXCEPTION" not in lines or "Version 3.1, 31 March 2009" not in lines:
        raise Failure(f"{path} no longer holds version 3.1 of the GCC Runtime Library Exception")
    return "GPL-3.0-or-later WITH GCC-exception-3.1", {}


# Debian's licence names (machine-readable copyright files) as SPDX identifiers; only those seen.
DEBIAN_LICENCE_NAMES = {"MIT": "MIT", "LGPL-2.1+": "LGPL-2.1-or-later"}
# liburing's library: its sources and its public header.
LIBURING_SOURCES = ("src/queue.c", "src/register.c", "src/setup.c", "src/syscall.c", "src/include/liburing.h")


def dep5_licence(path, files):
    """The licence a machine-readable copyright file gives `files`: the last Files paragraph that
    matches a file decides it, as the format says."""
    text = read_text(path)
    if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"):
        raise Failure(f"{path} is not a machine-readable copyright file")
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        paragraphs.append(fields)
    ids = []
    for name in files:
        licence = None
        for fields in paragraphs:
            if "Files" in fields and any(fnmatch.fnmatchcase(name, p) for p in fields["Files"].split()):
                licence = fields["License"].split("\n")[0]
        if licence is None:
            raise Failure(f"{path} gives no licence for {name}")
        expression = []
        for word in licence.split():
            if word in ("or", "and"):
                expression.append(word.upper())
            elif word in DEBIAN_LICENCE_NAMES:
                expression.append(DEBIAN_LICENCE_NAMES[word])
            else:
                raise Failure(f"{path}: no SPDX identifier is known for Debian's licence '{licence}' of {name}")
        expression = " ".join(expression)
        if " " in expression:
            expression = f"({expression})"
        if expression not in ids:
            ids.append(expression)
    return " AND ".join(ids), {}


def licence(library, package):
    """The SPDX expression of `library` from `package`'s copyright file, and the texts of any
    LicenseRef it uses."""
    if library == "glibc":
        return glibc_licence(package.copyright_path)
    if library == "libstdc++":
        return gcc_licence(package.copyright_path, "libstdc++-v3")
    if library == "libgcc":
        return gcc_licence(package.copyright_path, "libgcc")
    return dep5_licence(package.copyright_path, LIBURING_SOURCES)


# --- the artifacts ---------------------------------------------------------------------------


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}")


def check_static_elf(data, arch, what):
    """A static program for `arch`: a 64-bit little-endian ELF of that machine with no interpreter."""
    if data[:6] != b"\x7fELF\x02\x01":
        raise Failure(f"{what} is not a 64-bit little-endian ELF program")
    try:
        machine = struct.unpack_from("<H", data, 18)[0]
        phoff = struct.unpack_from("<Q", data, 32)[0]
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    except struct.error:
        raise Failure(f"{what} is a truncated ELF file")
    if ELF_MACHINES.get(machine) != arch:
        raise Failure(f"{what} is a program for {ELF_MACHINES.get(machine, f'ELF machine {machine}')}, not {arch}")
    if PT_INTERP in types:
        raise Failure(f"{what} has a program interpreter: it is not static")


def deb_field(path, field):
    out = subprocess.run(["dpkg-deb", "-f", path, field], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure(f"dpkg-deb -f {path} {field}: {out.stderr.strip() or 'failed'}")
    return out.stdout.strip()


def image_programs(path, arches):
    """The two programs of each platform in a Docker or OCI image archive: {arch: {name: bytes}}."""
    try:
        archive = tarfile.open(path)
    except (OSError, tarfile.TarError) as e:
        raise Failure(f"{path} is not a tar archive: {e}")
    with archive:
        members = {os.path.normpath(m.name): m for m in archive.getmembers() if m.isfile()}

        def blob(name):
            member = members.get(os.path.normpath(name))
            if member is None:
                raise Failure(f"{path} has no {name}")
            return archive.extractfile(member).read()

        images = []  # (config, [layer bytes])
        if "manifest.json" in members:
            for entry in json.loads(blob("manifest.json")):
                images.append((json.loads(blob(entry["Config"])), [blob(layer) for layer in entry["Layers"]]))
        elif "index.json" in members:
            def walk(manifest):
                if "manifests" in manifest:
                    for descriptor in manifest["manifests"]:
                        walk(json.loads(blob(digest_path(descriptor["digest"]))))
                elif "layers" in manifest:
                    config = json.loads(blob(digest_path(manifest["config"]["digest"])))
                    images.append((config, [blob(digest_path(layer["digest"])) for layer in manifest["layers"]]))
            walk(json.loads(blob("index.json")))
        else:
            raise Failure(f"{path} is neither a Docker nor an OCI image archive")

    found = {}
    for config, layers in images:
        arch = config.get("architecture")
        # Build tools add attestations as images of platform unknown/unknown.
        if config.get("os") != "linux" or arch == "unknown":
            continue
        if arch in found:
            raise Failure(f"{path} holds more than one linux/{arch} image")
        files = {}
        for layer in layers:
            with tarfile.open(fileobj=io.BytesIO(layer)) as t:
                for member in t.getmembers():
                    name = os.path.normpath(member.name.lstrip("/"))
                    if member.isfile() and name in PROGRAMS:
                        files[name] = t.extractfile(member).read()
        found[arch] = files
    if sorted(found) != sorted(arches):
        raise Failure(f"{path} holds images for {', '.join(sorted(found)) or 'no platform'}, not {', '.join(arches)}")
    for arch, files in found.items():
        for program in PROGRAMS:
            if program not in files:
                raise Failure(f"{path}: the linux/{arch} image has no /{program}")
            check_static_elf(files[program], arch, f"/{program} of the linux/{arch} image in {path}")
    return found


def digest_path(digest):
    algorithm, _, value = digest.partition(":")
    if algorithm != "sha256" or not re.fullmatch(r"[0-9a-f]{64}", value):
        raise Failure(f"unexpected blob digest {digest}")
    return f"blobs/sha256/{value}"


# --- the document ----------------------------------------------------------------------------


def spdx_id(*parts):
    # An identifier takes letters, digits, "." and "-" only: libstdc++ becomes libstdcxx.
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.-]", "x", p) for p in parts)


def os_release_distro():
    """debian-12 from /etc/os-release, for the purls; None where it cannot be read."""
    try:
        text = read_text("/etc/os-release")
    except Failure:
        return None
    fields = dict(re.findall(r'^([A-Z_]+)="?([^"\n]*)"?$', text, re.M))
    if fields.get("ID") and fields.get("VERSION_ID"):
        return f"{fields['ID']}-{fields['VERSION_ID']}"
    return None


class Document:
    def __init__(self, artifact_name, artifact_sha256, version, created):
        self.packages = []
        self.relationships = []
        self.notices = {}
        self.distro = os_release_distro()
        self.doc = {
            "spdxVersion": "SPDX-2.3",
            "dataLicense": "CC0-1.0",
            "SPDXID": "SPDXRef-DOCUMENT",
            "name": artifact_name,
            "documentNamespace": f"{NAMESPACE_BASE}{artifact_name}-{artifact_sha256}",
            "creationInfo": {
                "created": created,
                "creators": [f"Tool: healthd-sbom-{version}", f"Organization: {ORGANIZATION}"],
            },
            "packages": self.packages,
            "relationships": self.relationships,
        }

    def relate(self, a, kind, b):
        self.relationships.append({"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b})

    def own_package(self, ident, name, version, digest, purpose, comment=None):
        package = {
            "SPDXID": ident,
            "name": name,
            "versionInfo": version,
            "supplier": f"Organization: {ORGANIZATION}",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
            "licenseConcluded": LICENSE,
            "licenseDeclared": LICENSE,
            "copyrightText": COPYRIGHT,
            "primaryPackagePurpose": purpose,
        }
        if comment:
            package["comment"] = comment
        self.packages.append(package)
        return ident

    def debian_package(self, ident, name, package, library):
        """A package of Debian's, once per document however many programs link it."""
        if any(p["SPDXID"] == ident for p in self.packages):
            return ident
        expression, notices = licence(library, package)
        for licence_id, text in notices.items():
            if self.notices.get(licence_id, text) != text:
                raise Failure(f"{licence_id} reads differently in two copyright files ({package.copyright_path})")
            self.notices[licence_id] = text
        qualifiers = {"arch": package.arch}
        if self.distro:
            qualifiers["distro"] = self.distro
        purl = "pkg:deb/debian/{}@{}?{}".format(
            urllib.parse.quote(package.name, safe=""), urllib.parse.quote(package.version, safe=""),
            "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in sorted(qualifiers.items())))
        source = f"built from Debian's source package {package.source}"
        download = "NOASSERTION"
        if package.source_version:
            source += f" {package.source_version}"
            # snapshot.debian.org keeps every version of every source package and its binaries.
            download = "https://snapshot.debian.org/package/{}/{}/".format(
                urllib.parse.quote(package.source, safe=""), urllib.parse.quote(package.source_version, safe=""))
        self.packages.append({
            "SPDXID": ident,
            "name": name,
            "versionInfo": package.version,
            "supplier": "Organization: Debian",
            "downloadLocation": download,
            "filesAnalyzed": False,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": purl}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": expression,
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "LIBRARY",
            "sourceInfo": f"Debian package {package.name} {package.version} ({package.arch}), {source}",
        })
        return ident

    def render(self):
        if self.notices:
            self.doc["hasExtractedLicensingInfos"] = [
                {"licenseId": licence_id, "name": GLIBC_NOTICES[licence_id], "extractedText": text}
                for licence_id, text in sorted(self.notices.items())]
        return json.dumps(self.doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def static_links(doc, packages, program_id, program, arch):
    for library in STATIC_LINKS[program]:
        package = packages.static(library, arch)
        library_id = doc.debian_package(spdx_id("Library", arch, library), library, package, library)
        doc.relate(program_id, "STATIC_LINK", library_id)


def created_from_environment():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        raise Failure("SOURCE_DATE_EPOCH is not set: it dates the document, so the same release gives the same bytes")
    if not re.fullmatch(r"[0-9]+", value):
        raise Failure(f"SOURCE_DATE_EPOCH is not a count of seconds: {value!r}")
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(value)))


def build(args):
    created = created_from_environment()
    arches = args.arch.split(",")
    if any(a not in ARCHES for a in arches) or len(set(arches)) != len(arches):
        raise Failure(f"--arch {args.arch}: each of amd64, arm64 at most once")
    if args.kind != "image" and len(arches) != 1:
        raise Failure(f"--kind {args.kind} is for one architecture, not {args.arch}")
    packages = Packages(args.arm64_packages)
    data = read_bytes(args.artifact)
    name = os.path.basename(args.artifact)
    digest = sha256(data)
    doc = Document(name, digest, args.version, created)
    artifact = "SPDXRef-Artifact"
    arch = arches[0]

    if args.kind == "static":
        suffix = f"-{args.version}-linux-{arch}"
        program = name[: -len(suffix)] if name.endswith(suffix) else None
        if program not in PROGRAMS:
            raise Failure(f"{name} is not named PROGRAM{suffix} for one of {', '.join(PROGRAMS)}")
        check_static_elf(data, arch, name)
        doc.own_package(artifact, program, args.version, digest, "APPLICATION",
                        f"static program for linux/{arch}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        static_links(doc, packages, artifact, program, arch)

    elif args.kind == "deb":
        package, version, deb_arch = (deb_field(args.artifact, f) for f in ("Package", "Version", "Architecture"))
        if version != args.version or deb_arch != arch:
            raise Failure(f"{name} is {package} {version} for {deb_arch}, not {args.version} for {arch}")
        doc.own_package(artifact, package, version, digest, "INSTALL", f"Debian package for {arch}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        for entry in deb_field(args.artifact, "Depends").split(","):
            if "|" in entry:
                raise Failure(f"{name} depends on one of {entry.strip()}: which one is used cannot be said")
            dependency = entry.split("(")[0].strip()
            if dependency not in RUNTIME_LIBRARIES:
                raise Failure(f"{name} depends on {dependency}, whose licence packaging/sbom.py does not know")
            installed = packages.runtime(dependency, arch)
            ident = doc.debian_package(spdx_id("Runtime", arch, dependency), dependency, installed,
                                       RUNTIME_LIBRARIES[dependency])
            doc.relate(artifact, "DEPENDS_ON", ident)

    else:
        programs = image_programs(args.artifact, arches)
        platforms = ", ".join(f"linux/{a}" for a in arches)
        doc.own_package(artifact, "health-server", args.version, digest, "CONTAINER",
                        f"container image archive for {platforms}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        for arch in arches:
            for program in PROGRAMS:
                ident = doc.own_package(spdx_id("Program", arch, program), program, args.version,
                                        sha256(programs[arch][program]), "APPLICATION",
                                        f"/{program} of the linux/{arch} image")
                doc.relate(artifact, "CONTAINS", ident)
                static_links(doc, packages, ident, program, arch)
    return doc.render()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="An SPDX 2.3 JSON document for one release artifact.")
    parser.add_argument("--kind", required=True, choices=("static", "deb", "image"))
    parser.add_argument("--arch", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--arm64-packages", default=os.path.join(root, "build-arm64-deps/packages.tsv"))
    parser.add_argument("--out", required=True)
    parser.add_argument("artifact")
    args = parser.parse_args()
    try:
        text = build(args)
        # Written whole or not at all: a failed run leaves no document that looks finished.
        partial = args.out + ".partial"
        with open(partial, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(partial, args.out)
    except Failure as e:
        print(f"sbom: {e}", file=sys.stderr)
        sys.exit(1)
    except OSError as e:
        print(f"sbom: {args.out}: {e.strerror}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
