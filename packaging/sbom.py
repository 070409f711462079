#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""An SPDX 2.3 JSON document for one release artifact: what it is (name, version, SHA-256), the
compiler that built it, and which of Debian's packages went into it or it depends on, each with
its Debian version, source package, a purl and the licence Debian's copyright file gives it.
Everything named is read from what the build used: the link maps the build trees hold, the
packages that own the files those maps name, the compiler CMake ran, the .deb's own Depends.

Usage: packaging/sbom.py --kind static|deb|image --arch ARCH[,ARCH] --version VERSION
                         --build ARCH=DIR... [--arm64-root DIR] --out FILE ARTIFACT

  --kind static   ARTIFACT is one static program, PROGRAM-VERSION-linux-ARCH (health-server or
                  health-probe); it STATIC_LINKs each package whose files its link took in.
  --kind deb      ARTIFACT is the Debian package; it DEPENDS_ON each package its Depends names,
                  with the range Depends gives.
  --kind image    ARTIFACT is a Docker or OCI image archive; it CONTAINS the two programs of each
                  platform in --arch (both, for the OCI index), and they STATIC_LINK as above.
  --arch          amd64 or arm64, or both comma-separated for an image archive of both platforms.
  --build         the build tree an architecture's artifact came from (the static pair's for
                  static programs and images, the package's for a .deb): its PROGRAM.map link
                  maps and compiler.txt (packaging/packaging.cmake writes them). A static
                  program or an image's program must be that tree's program, byte for byte.
  --arm64-root    the root of Debian's arm64 packages that cmake/arm64-deps.sh unpacked and the
                  arm64 programs were built against (default build-arm64-deps/ in the
                  repository), with each package's control files and file list in control/.
  SOURCE_DATE_EPOCH (environment, required) is the document's creation time.

Runs with Debian's Python (/usr/bin/python3) and its python3-debian, which reads the control
data and the machine-readable copyright files.

The same artifact, build trees, packages and SOURCE_DATE_EPOCH give the same bytes: nothing comes
from the clock or the paths given, keys are sorted, lists are in a fixed order. Anything that
cannot be known for certain (a file linked that no package owns, an arm64 file from outside the
root, a copyright file that no longer reads as reviewed) stops it with one line on standard
error and status 1, and no document is written.
"""
import argparse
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

try:
    from debian import copyright as debian_copyright
    from debian import deb822
except ImportError:
    print("sbom: python3-debian is not installed for this Python (apt-get install python3-debian; run /usr/bin/python3)",
          file=sys.stderr)
    sys.exit(1)

ORGANIZATION = "healthd maintainers"
# packaging/debian/copyright says the same.
COPYRIGHT = "2026 healthd maintainers"
LICENSE = "Apache-2.0"
# The project has no domain of its own; .invalid never resolves and is nobody else's, and the
# artifact's name and digest make each document's namespace its own.
NAMESPACE_BASE = "https://healthd.invalid/spdx/"
ARCHES = ("amd64", "arm64")
PROGRAMS = ("health-server", "health-probe")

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


def run(command):
    try:
        return subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError:
        raise Failure(f"{command[0]} is not there: the packages built in cannot be known")


def dpkg_query(name, arch):
    """The installed package `name` for `arch` (or architecture "all"), as dpkg knows it."""
    fields = "${db:Status-Abbrev}\t${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}\n"
    out = run(["dpkg-query", "-W", "-f", fields, name])
    for line in out.stdout.splitlines():
        status, package, version, package_arch, source, source_version = line.split("\t")
        # "ii" alone is installed; a removed package that kept its configuration is listed too.
        if status.strip() == "ii" and package_arch in (arch, "all"):
            return DebPackage(package, version, package_arch, source, source_version,
                              host_copyright(package, source, source_version))
    raise Failure(f"{name} for {arch} is not installed (dpkg-query -W {name})")


def host_copyright(package, source, source_version):
    """The copyright file of an installed package, or of another installed package of the same
    source version (Debian ships one file per source; a package may point its doc folder at a
    sibling's, as libgcc-s1 does at gcc-12-base), or None."""
    path = f"/usr/share/doc/{package}/copyright"
    if os.path.isfile(path):
        return path
    out = run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${source:Package}\t${source:Version}\n"])
    for line in sorted(out.stdout.splitlines()):
        status, sibling, sibling_source, sibling_version = line.split("\t")
        path = f"/usr/share/doc/{sibling}/copyright"
        if status.strip() == "ii" and (sibling_source, sibling_version) == (source, source_version) and os.path.isfile(path):
            return path
    return None


def host_owner(path):
    """The installed package that owns `path` (dpkg -S), trying the path as the linker named it,
    resolved, and with /lib for /usr/lib (a merged /usr lists files under either)."""
    resolved = os.path.realpath(path)
    tries = [path, resolved]
    tries += ["/lib/" + p[len("/usr/lib/"):] for p in (path, resolved) if p.startswith("/usr/lib/")]
    for candidate in dict.fromkeys(tries):
        out = run(["dpkg-query", "-S", candidate])
        for line in out.stdout.splitlines():
            owner, _, owned = line.partition(": ")
            if owned == candidate and ", " not in owner:
                return owner
    raise Failure(f"no installed package owns {path} (dpkg -S)")


class Root:
    """The root of Debian's arm64 packages that cmake/arm64-deps.sh unpacked: each package's
    control data (control/PKG/control) and the files it put there (control/PKG/files)."""

    def __init__(self, path):
        self.path = os.path.realpath(path)
        control = os.path.join(self.path, "control")
        if not os.path.isdir(control):
            raise Failure(f"no arm64 root at {path} (cmake/arm64-deps.sh makes it)")
        self.packages = {}
        self.owners = {}
        for name in sorted(os.listdir(control)):
            try:
                with open(os.path.join(control, name, "control"), encoding="utf-8") as f:
                    fields = deb822.Deb822(f)
                with open(os.path.join(control, name, "files"), encoding="utf-8") as f:
                    files = f.read().splitlines()
            except OSError as e:
                raise Failure(f"arm64 root {path}, package {name}: {e.strerror}")
            # A source whose version differs from its binary's reads "NAME (VERSION)".
            source = fields.get("Source", fields["Package"])
            match = re.fullmatch(r"(\S+) \((\S+)\)", source)
            source, source_version = (match.group(1), match.group(2)) if match else (source, fields["Version"])
            self.packages[fields["Package"]] = (fields["Version"], fields["Architecture"], source, source_version)
            for owned in files:
                self.owners[owned] = fields["Package"]

    def package(self, name):
        if name not in self.packages:
            raise Failure(f"the arm64 root {self.path} holds no {name}")
        version, arch, source, source_version = self.packages[name]
        copyright_path = None
        # Its own copyright file, or that of a package of the same source version in the root or
        # on this host: one source version has one copyright file.
        siblings = [name] + sorted(p for p, v in self.packages.items() if (v[2], v[3]) == (source, source_version))
        for sibling in siblings:
            candidate = os.path.join(self.path, "usr/share/doc", sibling, "copyright")
            if os.path.isfile(candidate) and os.path.realpath(candidate).startswith(self.path + "/"):
                copyright_path = candidate
                break
        if copyright_path is None:
            copyright_path = host_copyright(name, source, source_version)
        if copyright_path is None:
            raise Failure(f"no copyright file for {name} {version} in {self.path} nor on this host")
        return DebPackage(name, version, arch, source, source_version, copyright_path)

    def owner(self, path):
        """The package of the root that put `path` (absolute, under the root) there."""
        for candidate in dict.fromkeys((os.path.normpath(path), os.path.realpath(path))):
            if candidate.startswith(self.path + "/") and "/" + os.path.relpath(candidate, self.path) in self.owners:
                return self.owners["/" + os.path.relpath(candidate, self.path)]
        raise Failure(f"the arm64 link took {path}, which no package of the arm64 root {self.path} put there")


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


class Packages:
    """Finds the Debian package of a file or a name for an architecture: the host's own for the
    host's architecture, the arm64 root's for arm64 (read only if arm64 needs it)."""

    def __init__(self, root_path):
        self.root_path = root_path
        self.loaded_root = None
        self.host = host_arch()

    def root(self):
        if self.loaded_root is None:
            self.loaded_root = Root(self.root_path)
        return self.loaded_root

    def named(self, name, arch):
        if arch == self.host:
            return dpkg_query(name, arch)
        if arch == "arm64":
            return self.root().package(name)
        raise Failure(f"packages for {arch} cannot be looked up here")

    def owning(self, path, arch):
        if arch == self.host:
            return self.named(host_owner(path).split(":")[0], arch)
        if arch == "arm64":
            return self.root().package(self.root().owner(path))
        raise Failure(f"packages for {arch} cannot be looked up here")


# --- what a build tree used --------------------------------------------------------------------


class BuildTree:
    """A build tree of the shipped programs: the link map of each program (-Wl,-Map) and the
    compiler CMake ran (compiler.txt), both written by packaging/packaging.cmake."""

    def __init__(self, path, arch):
        self.path = os.path.realpath(path)
        self.arch = arch

    def program(self, name):
        return read_bytes(os.path.join(self.path, name))

    def linked(self, program):
        """The files outside the build tree that the link of `program` took in: each object file
        it loaded and each archive it took a member from, as absolute paths in the order the
        linker read them."""
        path = os.path.join(self.path, f"{program}.map")
        lines = read_text(path).splitlines()
        members, section = set(), False
        for line in lines:
            if line.startswith("Archive member included to satisfy reference"):
                section = True
            elif section and line and not line[0].isspace():
                match = re.match(r"(.+?\.a)\((.+)\)(\s|$)", line)
                if match is None:
                    break
                members.add(match.group(1))
        loaded = [line[len("LOAD "):] for line in lines if line.startswith("LOAD ")]
        if not loaded:
            raise Failure(f"{path} names no file the linker loaded: not a link map")
        files = []
        for name in loaded:
            if name == "linker stubs" or (name.endswith(".a") and name not in members):
                continue
            if name.endswith(".so") or ".so." in name:
                raise Failure(f"{path}: the link of {program} loaded the shared library {name}: it is not static")
            absolute = os.path.normpath(os.path.join(self.path, name))
            if absolute.startswith(self.path + "/"):
                continue  # the project's own objects and libraries
            # A file written here after the link (an upgraded package, a root unpacked again)
            # is not what the program holds: its package's version would be another's.
            try:
                written_after = os.stat(absolute).st_ctime > os.stat(path).st_mtime
            except OSError as e:
                raise Failure(f"{absolute}, which the link of {program} took in: {e.strerror}")
            if written_after:
                raise Failure(f"{absolute} was written after the link of {program} in {self.path}: build it again")
            files.append(absolute)
        return files

    def compiler(self):
        path = os.path.join(self.path, "compiler.txt")
        compiler = read_text(path).strip()
        if not os.path.isabs(compiler) or not os.path.isfile(compiler):
            raise Failure(f"{path} names no compiler that is here: {compiler!r}")
        return compiler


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
    matches a file decides it, as the format says (python3-debian's reader)."""
    try:
        with open(path, encoding="utf-8") as f:
            parsed = debian_copyright.Copyright(f, strict=False)
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}")
    except (debian_copyright.NotMachineReadableError, debian_copyright.Error, ValueError) as e:
        raise Failure(f"{path} is not a machine-readable copyright file: {e}")
    ids = []
    for name in files:
        paragraph = parsed.find_files_paragraph(name)
        if paragraph is None or paragraph.license is None:
            raise Failure(f"{path} gives no licence for {name}")
        licence = paragraph.license.synopsis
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


def licence(package):
    """The SPDX expression of what `package` holds, from its copyright file, and the texts of any
    LicenseRef it uses. Each source package's file is read its own way; one not reviewed here
    stops the run."""
    if package.source == "glibc":
        return glibc_licence(package.copyright_path)
    if re.fullmatch(r"gcc-[0-9]+", package.source):
        # Of GCC's packages only the runtime libraries' reach a program: libstdc++'s, and
        # libgcc's (libgcc.a, libgcc_eh.a, libgcc_s, the crtbegin/crtend objects).
        directory = "libstdc++-v3" if package.name.startswith("libstdc++") else "libgcc"
        return gcc_licence(package.copyright_path, directory)
    if package.source == "liburing":
        return dep5_licence(package.copyright_path, LIBURING_SOURCES)
    raise Failure(f"{package.name} is built from {package.source}, whose copyright file packaging/sbom.py has not reviewed")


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


def deb_control(path):
    """The control data of a .deb (dpkg-deb -f), read by python3-debian."""
    out = subprocess.run(["dpkg-deb", "-f", path], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure(f"dpkg-deb -f {path}: {out.stderr.strip() or 'failed'}")
    return deb822.Deb822(out.stdout)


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
        entry = {"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b}
        if entry not in self.relationships:
            self.relationships.append(entry)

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

    def purl(self, package, with_version=True):
        # "upstream" names the source package, as scanners that match Debian's security
        # tracker (which is kept by source package) read it.
        qualifiers = {"arch": package.arch}
        if self.distro:
            qualifiers["distro"] = self.distro
        if package.source != package.name:
            qualifiers["upstream"] = package.source
        name = urllib.parse.quote(package.name, safe="")
        version = f"@{urllib.parse.quote(package.version, safe='')}" if with_version else ""
        query = "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in sorted(qualifiers.items()))
        return f"pkg:deb/debian/{name}{version}?{query}"

    def debian_package(self, ident, package, purpose, comment, licensed=True, with_version=True):
        """A package of Debian's, once per document however many programs use it."""
        if any(p["SPDXID"] == ident for p in self.packages):
            return ident
        expression = "NOASSERTION"
        if licensed:
            expression, notices = licence(package)
            for licence_id, text in notices.items():
                if self.notices.get(licence_id, text) != text:
                    raise Failure(f"{licence_id} reads differently in two copyright files ({package.copyright_path})")
                self.notices[licence_id] = text
        source = f"built from Debian's source package {package.source} {package.source_version}"
        # snapshot.debian.org keeps every version of every source package and its binaries.
        download = "https://snapshot.debian.org/package/{}/{}/".format(
            urllib.parse.quote(package.source, safe=""), urllib.parse.quote(package.source_version, safe=""))
        entry = {
            "SPDXID": ident,
            "name": package.name,
            "supplier": "Organization: Debian",
            "downloadLocation": download,
            "filesAnalyzed": False,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": self.purl(package, with_version)}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": expression,
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": purpose,
            "sourceInfo": f"Debian package {package.name} {package.version} ({package.arch}), {source}",
            "comment": comment,
        }
        if with_version:
            entry["versionInfo"] = package.version
        self.packages.append(entry)
        return ident

    def render(self):
        if self.notices:
            self.doc["hasExtractedLicensingInfos"] = [
                {"licenseId": licence_id, "name": GLIBC_NOTICES[licence_id], "extractedText": text}
                for licence_id, text in sorted(self.notices.items())]
        return json.dumps(self.doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def built_by(doc, packages, tree, ident):
    """The compiler CMake ran for `tree`, the package that owns it, as a build tool of `ident`.
    Its licence is not the artifact's concern and is not asserted."""
    compiler = os.path.realpath(tree.compiler())
    package = packages.named(host_owner(compiler).split(":")[0], packages.host)
    compiler_id = doc.debian_package(
        spdx_id("Compiler", tree.arch, package.name), package, "APPLICATION",
        f"the compiler that built the linux/{tree.arch} programs ({compiler})", licensed=False)
    doc.relate(compiler_id, "BUILD_TOOL_OF", ident)


def static_links(doc, packages, tree, program_id, program):
    """`program`'s STATIC_LINKs: the Debian packages whose files its link took in."""
    files = {}
    root = packages.root().path if tree.arch == "arm64" else None
    for path in tree.linked(program):
        package = packages.owning(path, tree.arch)
        shown = "/" + os.path.relpath(os.path.realpath(path), root) if root else os.path.realpath(path)
        files.setdefault(package.name, (package, []))[1].append(shown)
    if not files:
        raise Failure(f"the link of {program} in {tree.path} took in no file of any package")
    for name, (package, paths) in sorted(files.items()):
        ident = doc.debian_package(spdx_id("Linked", tree.arch, name), package, "LIBRARY",
                                   f"linked in from it: {', '.join(sorted(set(paths)))}")
        doc.relate(program_id, "STATIC_LINK", ident)
    built_by(doc, packages, tree, program_id)


def created_from_environment():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        raise Failure("SOURCE_DATE_EPOCH is not set: it dates the document, so the same release gives the same bytes")
    if not re.fullmatch(r"[0-9]+", value):
        raise Failure(f"SOURCE_DATE_EPOCH is not a count of seconds: {value!r}")
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(value)))


def build_trees(values, arches):
    trees = {}
    for value in values or []:
        arch, _, path = value.partition("=")
        if arch not in ARCHES or not path:
            raise Failure(f"--build {value}: not ARCH=DIR")
        trees[arch] = BuildTree(path, arch)
    missing = [a for a in arches if a not in trees]
    if missing:
        raise Failure(f"no build tree given for {', '.join(missing)} (--build ARCH=DIR)")
    return trees


def same_program(tree, program, data, what):
    if sha256(tree.program(program)) != sha256(data):
        raise Failure(f"{what} is not {os.path.join(tree.path, program)}, whose link the document would describe")


def build(args):
    created = created_from_environment()
    arches = args.arch.split(",")
    if any(a not in ARCHES for a in arches) or len(set(arches)) != len(arches):
        raise Failure(f"--arch {args.arch}: each of amd64, arm64 at most once")
    if args.kind != "image" and len(arches) != 1:
        raise Failure(f"--kind {args.kind} is for one architecture, not {args.arch}")
    trees = build_trees(args.build, arches)
    packages = Packages(args.arm64_root)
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
        same_program(trees[arch], program, data, name)
        doc.own_package(artifact, program, args.version, digest, "APPLICATION",
                        f"static program for linux/{arch}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        static_links(doc, packages, trees[arch], artifact, program)

    elif args.kind == "deb":
        control = deb_control(args.artifact)
        package, version, deb_arch = (control.get(f, "") for f in ("Package", "Version", "Architecture"))
        if version != args.version or deb_arch != arch:
            raise Failure(f"{name} is {package} {version} for {deb_arch}, not {args.version} for {arch}")
        doc.own_package(artifact, package, version, digest, "INSTALL", f"Debian package for {arch}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        for alternatives in deb822.PkgRelation.parse_relations(control.get("Depends", "")):
            if len(alternatives) != 1:
                raise Failure(f"{name} depends on one of {deb822.PkgRelation.str([alternatives])}: which one is used cannot be said")
            relation = alternatives[0]
            # What an arm64 (or amd64) machine installs for it, and what the programs were linked
            # against: the package of that name for the package's architecture.
            linked = packages.named(relation["name"], arch)
            stated = deb822.PkgRelation.str([alternatives])
            ident = doc.debian_package(
                spdx_id("Depends", arch, relation["name"]), linked, "LIBRARY",
                f"Depends: {stated}; any version in that range serves, the programs were linked against "
                f"{linked.version}", with_version=False)
            doc.relate(artifact, "DEPENDS_ON", ident)
        built_by(doc, packages, trees[arch], artifact)

    else:
        programs = image_programs(args.artifact, arches)
        platforms = ", ".join(f"linux/{a}" for a in arches)
        doc.own_package(artifact, "health-server", args.version, digest, "CONTAINER",
                        f"container image archive for {platforms}")
        doc.relate("SPDXRef-DOCUMENT", "DESCRIBES", artifact)
        for arch in arches:
            for program in PROGRAMS:
                same_program(trees[arch], program, programs[arch][program], f"/{program} of the linux/{arch} image")
                ident = doc.own_package(spdx_id("Program", arch, program), program, args.version,
                                        sha256(programs[arch][program]), "APPLICATION",
                                        f"/{program} of the linux/{arch} image")
                doc.relate(artifact, "CONTAINS", ident)
                static_links(doc, packages, trees[arch], ident, program)
    return doc.render()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="An SPDX 2.3 JSON document for one release artifact.")
    parser.add_argument("--kind", required=True, choices=("static", "deb", "image"))
    parser.add_argument("--arch", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build", action="append", metavar="ARCH=DIR")
    parser.add_argument("--arm64-root", default=os.path.join(root, "build-arm64-deps"))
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
