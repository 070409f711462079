#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the container image of health-server: the two static programs and nothing else.

    packaging/image.py --out DIR ARCH=STATIC_DIR [ARCH=STATIC_DIR ...]

ARCH is a Debian architecture name (amd64, arm64), STATIC_DIR a folder holding that
architecture's static health-server and health-probe (make static [ARCH=arm64]). Into DIR go:

    health-server-VERSION-linux-ARCH-docker.tar   one per architecture, in the format that
                                                  `docker load` and `podman load` read, named
                                                  localhost/health-server:TAG-ARCH so that
                                                  loading both keeps both; the one that keeps the
                                                  health check (OCI image configs have no field
                                                  for it)
    health-server-VERSION-oci.tar                 an OCI image layout holding one image index,
                                                  named localhost/health-server:TAG, with
                                                  every architecture given (TAG: the version,
                                                  with '~' and '+' as '-' and '.')

VERSION, REVISION (the commit), SOURCE_URL and SOURCE_DATE_EPOCH come from the environment (the
Makefile sets them). They are the only inputs besides the programs, and nothing here reads the
clock, so the same programs make the same bytes: layers and archives list their members in a
fixed order, each with the time SOURCE_DATE_EPOCH, owner 0 and a fixed mode.

The image is written here rather than by a container engine's build: an image that starts from
scratch and holds two files needs no build steps, and the engines here record their build's
host name and container id in the config, so no two builds of theirs are alike.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import time

USER = "65532:65532"
PORT = "8080/tcp"
PROGRAMS = ("health-probe", "health-server")
# Checked every 10 s, 3 s allowed per check (the probe gives up after 2 s by itself), failures in
# the first 2 s not counted, unhealthy after 3 failures in a row. Docker counts in nanoseconds.
SECOND = 1_000_000_000
HEALTHCHECK = {
    "Test": ["CMD", "/health-probe"],
    "Interval": 10 * SECOND,
    "Timeout": 3 * SECOND,
    "StartPeriod": 2 * SECOND,
    "Retries": 3,
}
# Debian's architecture names are Go's, which image platforms use, but for arm64's variant.
VARIANTS = {"arm64": "v8"}

MEDIA_INDEX = "application/vnd.oci.image.index.v1+json"
MEDIA_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MEDIA_CONFIG = "application/vnd.oci.image.config.v1+json"
MEDIA_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"


def fail(message):
    print(f"image: {message}", file=sys.stderr)
    sys.exit(1)


def environment(name):
    value = os.environ.get(name, "")
    if not value:
        fail(f"{name} is not set (the Makefile sets it from the checkout)")
    return value


def encode(document):
    """JSON as the image formats store it: compact, keys in the order written here."""
    return json.dumps(document, separators=(",", ":")).encode()


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def tar_bytes(members, mtime):
    """A tar archive of (name, mode, bytes or None for a folder), in the order given."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, mode, data in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.mtime = mtime
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if data is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def tag(version):
    """The version as an image tag, which may hold letters, digits, '_', '.' and '-' only: a build
    between releases, 0.2.0~dev.5+g0123abcd, is tagged 0.2.0-dev.5.g0123abcd."""
    return version.replace("~", "-").replace("+", ".")


def name(env, arch=None):
    """The name an image is loaded under, as the engines name an image built here: the version's
    tag for the index of every platform, the tag and the architecture for one platform's image."""
    return f"localhost/health-server:{tag(env['version'])}" + (f"-{arch}" if arch else "")


def labels(env):
    return {
        "org.opencontainers.image.title": "health-server",
        "org.opencontainers.image.description": "HTTP/1.x server that answers health probes on port 8080",
        "org.opencontainers.image.version": env["version"],
        "org.opencontainers.image.revision": env["revision"],
        "org.opencontainers.image.source": env["source"],
        "org.opencontainers.image.licenses": "Apache-2.0",
        "org.opencontainers.image.created": env["created"],
    }


def platform(arch):
    described = {"architecture": arch, "os": "linux"}
    if arch in VARIANTS:
        described["variant"] = VARIANTS[arch]
    return described


def build_image(arch, static_dir, env):
    """One architecture's layer (plain and compressed) and its two configs."""
    members = []
    for program in PROGRAMS:
        path = os.path.join(static_dir, program)
        if not os.path.isfile(path):
            fail(f"{path} is missing; run make static" + ("" if arch == "amd64" else f" ARCH={arch}"))
        with open(path, "rb") as f:
            members.append((program, 0o555, f.read()))
    layer = tar_bytes(members, env["epoch"])
    # mtime 0 and no file name in the gzip header: the compressed bytes depend on the layer alone.
    compressed = gzip.compress(layer, compresslevel=9, mtime=0)

    def config(with_healthcheck):
        container = {
            "User": USER,
            "ExposedPorts": {PORT: {}},
            "Entrypoint": ["/health-server"],
            "Labels": labels(env),
        }
        if with_healthcheck:
            container["Healthcheck"] = HEALTHCHECK
        return {
            "created": env["created"],
            **platform(arch),
            "config": container,
            "rootfs": {"type": "layers", "diff_ids": [sha256(layer)]},
            "history": [{"created": env["created"], "created_by": "packaging/image.py: /health-server and /health-probe"}],
        }

    return {
        "arch": arch,
        "layer": layer,
        "compressed": compressed,
        "oci_config": encode(config(False)),
        "docker_config": encode(config(True)),
    }


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    print(f"image: {path} ({len(data)} bytes)")


def docker_archive(image, env):
    """The archive `docker save` writes: manifest.json names the config and the layer."""
    config = image["docker_config"]
    config_name = sha256(config)[len("sha256:"):] + ".json"
    layer_name = sha256(image["layer"])[len("sha256:"):] + "/layer.tar"
    manifest = [{"Config": config_name, "RepoTags": [name(env, image["arch"])], "Layers": [layer_name]}]
    return tar_bytes(
        [
            (layer_name.split("/")[0], 0o755, None),
            (layer_name, 0o444, image["layer"]),
            (config_name, 0o444, config),
            ("manifest.json", 0o444, encode(manifest)),
        ],
        env["epoch"],
    )


def oci_archive(images, env):
    """An OCI image layout: index.json names one image index, which names each platform's image."""
    blobs = {}

    def blob(media_type, data, **extra):
        digest = sha256(data)
        blobs[digest] = data
        return {"mediaType": media_type, "digest": digest, "size": len(data), **extra}

    manifests = []
    for image in images:
        manifest = {
            "schemaVersion": 2,
            "mediaType": MEDIA_MANIFEST,
            "config": blob(MEDIA_CONFIG, image["oci_config"]),
            "layers": [blob(MEDIA_LAYER, image["compressed"])],
        }
        manifests.append(blob(MEDIA_MANIFEST, encode(manifest), platform=platform(image["arch"])))
    index = {"schemaVersion": 2, "mediaType": MEDIA_INDEX, "manifests": manifests, "annotations": labels(env)}
    top = {
        "schemaVersion": 2,
        "manifests": [blob(MEDIA_INDEX, encode(index), annotations={"org.opencontainers.image.ref.name": name(env)})],
    }
    members = [("blobs", 0o755, None), ("blobs/sha256", 0o755, None)]
    members += [(f"blobs/sha256/{digest[len('sha256:'):]}", 0o444, blobs[digest]) for digest in sorted(blobs)]
    members += [("index.json", 0o444, encode(top)), ("oci-layout", 0o444, encode({"imageLayoutVersion": "1.0.0"}))]
    return tar_bytes(members, env["epoch"])


def main():
    parser = argparse.ArgumentParser(description="Writes health-server's container image archives.")
    parser.add_argument("--out", required=True, help="folder for the archives")
    parser.add_argument("platforms", nargs="+", metavar="ARCH=STATIC_DIR")
    args = parser.parse_args()

    epoch = int(environment("SOURCE_DATE_EPOCH"))
    env = {
        "version": environment("VERSION"),
        "revision": environment("REVISION"),
        "source": environment("SOURCE_URL"),
        "epoch": epoch,
        "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
    }
    images = []
    for given in args.platforms:
        arch, _, static_dir = given.partition("=")
        if not static_dir:
            fail(f"{given}: expected ARCH=STATIC_DIR")
        images.append(build_image(arch, static_dir, env))

    os.makedirs(args.out, exist_ok=True)
    for image in images:
        write(os.path.join(args.out, f"health-server-{env['version']}-linux-{image['arch']}-docker.tar"), docker_archive(image, env))
    write(os.path.join(args.out, f"health-server-{env['version']}-oci.tar"), oci_archive(images, env))


if __name__ == "__main__":
    main()
