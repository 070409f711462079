#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# "KIND ARCH VERSION" of a release artifact's name; nothing for any other file.
artifact_kind() {
    local name=$1
    if [[ $name =~ ^health-(server|probe)-(.+)-linux-(amd64|arm64)$ ]]; then
        echo "static ${BASH_REMATCH[3]} ${BASH_REMATCH[2]}"
    elif [[ $name =~ ^health-server_(.+)_(amd64|arm64)\.deb$ ]]; then
        echo "deb ${BASH_REMATCH[2]} ${BASH_REMATCH[1]}"
    elif [[ $name =~ ^health-server-(.+)-linux-(amd64|arm64)-docker\.tar$ ]]; then
        echo "image ${BASH_REMATCH[2]} ${BASH_REMATCH[1]}"
    elif [[ $name =~ ^health-server-(.+)-oci\.tar$ ]]; then
        echo "image amd64,arm64 ${BASH_REMATCH[1]}"
    fi
}

# The source packages of what a static program's document says it links (the purl's upstream,
# else its name), sorted, space-separated.
linked_sources() {
    "$PYTHON" -c '
import json, sys, urllib.parse
d = json.load(open(sys.argv[1]))
purls = {p["SPDXID"]: p["externalRefs"][0]["referenceLocator"] for p in d["packages"] if "externalRefs" in p}
def source(purl):
    name, _, query = purl[len("pkg:deb/debian/"):].partition("?")
    q = dict(kv.split("=", 1) for kv in query.split("&"))
    return urllib.parse.unquote(q.get("upstream", name.split("@")[0]))
print(" ".join(sorted({source(purls[r["relatedSpdxElement"]]) for r in d["relationships"] if r["relationshipType"] == "STATIC_LINK"})))' "$1"
}

# The source package of the installed package that holds the library an amd64 program loads.
loaded_source() {
    local path package
    path=$(ldconfig -p | awk -v l="$1" '$1 == l && /x86-64/ && !found {found = $NF} END {print found}')
    package=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
        package=$(dpkg -S "$path" | head -1 | cut -d: -f1)
    dpkg-query -W -f '${source:Package}' "$package:amd64"
}

# The build trees each kind of artifact comes from, as packaging/sbom.py takes them.
trees_for() {
    case $1 in
    deb) echo "--build amd64=$DIST --build arm64=build-dist-arm64" ;;
    *) echo "--build amd64=build-static --build arm64=build-static-arm64" ;;
    esac
}

# What packaging/sbom.py must refuse: each row is a label, what its one line says, and the
# command's environment and arguments (--out is added).
sbom_refusals() {
    local dir=$1 version=$2
    local amd64=$RELEASE/health-server-$version-linux-amd64 arm64=$RELEASE/health-server-$version-linux-arm64
    local static=("$PYTHON" packaging/sbom.py --kind static --version "$version" $(trees_for static))
    # dpkg's database without libstdc++-12-dev: the real dpkg-query, asked about another root.
    mkdir "$dir/admin"
    awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^Package: libstdc\+\+-12-dev\n/' /var/lib/dpkg/status >"$dir/admin/status"
    ln -s /var/lib/dpkg/info "$dir/admin/info"
    # An arm64 root's records without its files: every file linked is from outside it.
    mkdir "$dir/other-root"
    cp -r "$ARM64_ROOT/control" "$dir/other-root/"
    local rows=0
    refuses() {
        local label=$1 expected=$2 err status=0
        shift 2
        rm -f "$dir/refused.spdx.json"
        err=$("$@" --out "$dir/refused.spdx.json" 2>&1 >/dev/null) || status=$?
        [ "$status" = 1 ] || fail "sbom.py, $label: exit status $status, not 1"
        [ "$(wc -l <<<"$err")" = 1 ] && [[ $err == "sbom: "*"$expected"* ]] ||
            fail "sbom.py, $label: said $(printf '%q' "$err"), not one line with '$expected'"
        [ ! -e "$dir/refused.spdx.json" ] || fail "sbom.py, $label: wrote a document all the same"
        rows=$((rows + 1))
    }
    if [ -f "$amd64" ]; then
        refuses "SOURCE_DATE_EPOCH unset" "SOURCE_DATE_EPOCH is not set" \
            env -u SOURCE_DATE_EPOCH "${static[@]}" --arch amd64 "$amd64"
        refuses "SOURCE_DATE_EPOCH a date" "SOURCE_DATE_EPOCH is not a count of seconds" \
            env SOURCE_DATE_EPOCH=2026-01-01 "${static[@]}" --arch amd64 "$amd64"
        refuses "libstdc++-12-dev not installed" "no installed package owns /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a" \
            env SOURCE_DATE_EPOCH=0 DPKG_ADMINDIR="$dir/admin" "${static[@]}" --arch amd64 "$amd64"
        # Release names on the wrong files.
        mkdir "$dir/misnamed"
        ln -s "$(readlink -f "$amd64")" "$dir/misnamed/health-server-$version-linux-arm64"
        refuses "an amd64 program named arm64" "is a program for amd64, not arm64" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-root "$ARM64_ROOT" \
            "$dir/misnamed/health-server-$version-linux-arm64"
        # A tree whose link is older than the libraries it took in (a package upgraded since).
        mkdir "$dir/stale"
        cp build-static/health-server build-static/health-server.map build-static/compiler.txt "$dir/stale/"
        touch -d 2000-01-01 "$dir/stale/health-server.map"
        refuses "a library written after the link" "was written after the link of health-server" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --build amd64="$dir/stale" --arch amd64 "$amd64"
        if [ -f "$dir/deb/usr/bin/health-server" ]; then
            ln -s "$dir/deb/usr/bin/health-server" "$dir/misnamed/health-server-$version-linux-amd64"
            refuses "the .deb's program named static" "has a program interpreter" \
                env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch amd64 "$dir/misnamed/health-server-$version-linux-amd64"
        fi
    fi
    if [ -f "$arm64" ]; then
        refuses "an arm64 link from outside the root" "which no package of the arm64 root" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-root "$dir/other-root" "$arm64"
        refuses "no arm64 root" "no arm64 root at" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-root "$dir/absent" "$arm64"
        # The probe under the server's name: the build tree's server is another program.
        mkdir -p "$dir/renamed"
        ln -s "$(readlink -f "$RELEASE/health-probe-$version-linux-arm64")" "$dir/renamed/health-server-$version-linux-arm64"
        refuses "the probe named the server" "whose link the document would describe" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-root "$ARM64_ROOT" \
            "$dir/renamed/health-server-$version-linux-arm64"
    fi
    [ "$rows" -gt 0 ] && say "sbom.py refuses, in one line and without a document: $rows cases"
}

# Documents the checker must refuse: the amd64 server's, each row changed by a line of Python
# (d is the document, pkg its packages by name).
checker_refusals() {
    local dir=$1 version=$2
    shift 2
    local name=health-server-$version-linux-amd64 rows=0
    [ -f "$dir/1/$name.spdx.json" ] || return 0
    mkdir "$dir/bad"
    ln -s "$(readlink -f "$dir/1/$name")" "$dir/bad/$name"
    rejects() {
        local label=$1 expected=$2 edit=$3 out
        shift 3
        python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
pkg = {p['name']: p for p in d['packages']}
$edit
json.dump(d, open(sys.argv[2], 'w'))" "$dir/1/$name.spdx.json" "$dir/bad/$name.spdx.json"
        if out=$("$PYTHON" packaging/sbom_check.py --arm64-root "$ARM64_ROOT" --deb-tree "amd64=$DIST" "$@" "$dir/bad/$name.spdx.json"); then
            fail "sbom_check.py passed a document with $label"
        fi
        [[ $out == *"$expected"* ]] || fail "sbom_check.py, $label: said $out"
        rows=$((rows + 1))
    }
    rejects "another artifact's checksum" "SHA-256 is not the artifact's" \
        'pkg["health-server"]["checksums"][0]["checksumValue"] = "0" * 64' "$@"
    rejects "glibc at another version" "libc6-dev is 2.36-1 in the document" \
        'pkg["libc6-dev"]["versionInfo"] = "2.36-1"' "$@"
    rejects "liburing left out" "STATIC_LINKs" \
        'd["packages"].remove(pkg["liburing-dev"]); d["relationships"] = [r for r in d["relationships"] if r["relatedSpdxElement"] != pkg["liburing-dev"]["SPDXID"]]' "$@"
    rejects "glibc named by another source" "is built from glibc" \
        'r = pkg["libc6-dev"]["externalRefs"][0]; r["referenceLocator"] = r["referenceLocator"].replace("upstream=glibc", "upstream=cross-toolchain-base")' "$@"
    rejects "the compiler left out" "build tools, not the one compiler" \
        'c = [p for p in d["packages"] if p["SPDXID"].startswith("SPDXRef-Compiler-")][0]; d["packages"].remove(c); d["relationships"] = [r for r in d["relationships"] if r["spdxElementId"] != c["SPDXID"]]' "$@"
    rejects "a relationship to nothing" "which is not there" \
        'd["relationships"][-1]["relatedSpdxElement"] = "SPDXRef-gone"' "$@"
    rejects "a package nothing leads to" "packages nothing leads to" \
        'd["relationships"] = [r for r in d["relationships"] if r["relatedSpdxElement"] != pkg["liburing-dev"]["SPDXID"]]' "$@"
    rejects "no dataLicense" "dataLicense is None" 'del d["dataLicense"]' "$@"
    rejects "a LicenseRef without its text" "LicenseRef-unknown has no hasExtractedLicensingInfos entry" \
        'pkg["liburing-dev"]["licenseDeclared"] = "MIT AND LicenseRef-unknown"' "$@"
    say "sbom_check.py refuses $rows kinds of wrong document"
}

check_sbom() {
    need python3 python3
    need dpkg-deb dpkg
    "$PYTHON" -c 'import debian' 2>/dev/null || need_python_debian
    [ -d "$RELEASE" ] || skip "no release folder $RELEASE (make release, or RELEASE=DIR)"
    # SPDX's lists of licence and exception identifiers, as Debian packages them.
    if [ ! -f "$SPDX_LICENCES" ] || [ ! -f "$SPDX_EXCEPTIONS" ]; then
        { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } >/dev/null 2>&1 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq node-spdx-license-ids node-spdx-exceptions >/dev/null 2>&1 || true
    fi
    local lists=()
    if [ -f "$SPDX_LICENCES" ] && [ -f "$SPDX_EXCEPTIONS" ]; then
        lists=(--licence-list "$SPDX_LICENCES" "$SPDX_EXCEPTIONS")
    else
        say "SPDX's licence list is not to be had here: licence identifiers are not checked against it"
    fi

    local dir artifact name kind arch version epoch made=0 shipped=0 versions=()
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    mkdir "$dir/1" "$dir/2"
    for artifact in "$RELEASE"/*; do
        name=$(basename "$artifact")
        read -r kind arch version <<<"$(artifact_kind "$name")" || true
        [ -n "$kind" ] && [ -f "$artifact" ] || continue
        versions+=("$version")
        # Beside a link to its artifact, as the checker wants it.
        ln -s "$(readlink -f "$artifact")" "$dir/1/$name"
        if [ -f "$artifact.spdx.json" ]; then
            epoch=$(date -u -d "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["creationInfo"]["created"])' \
                "$artifact.spdx.json")" +%s) || fail "$name.spdx.json: no creation time"
        else
            epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
        fi
        for copy in 1 2; do
            SOURCE_DATE_EPOCH=$epoch "$PYTHON" packaging/sbom.py --kind "$kind" --arch "$arch" --version "$version" \
                $(trees_for "$kind") --arm64-root "$ARM64_ROOT" --out "$dir/$copy/$name.spdx.json" "$artifact" ||
                fail "sbom.py $name"
        done
        cmp -s "$dir/1/$name.spdx.json" "$dir/2/$name.spdx.json" || fail "$name: two runs made different documents"
        if [ -f "$artifact.spdx.json" ]; then
            cmp -s "$artifact.spdx.json" "$dir/1/$name.spdx.json" ||
                fail "$name.spdx.json in $RELEASE is not what packaging/sbom.py makes of $name now"
            shipped=$((shipped + 1))
        fi
        made=$((made + 1))
    done
    [ "$made" -gt 0 ] || skip "no release artifacts in $RELEASE"
    say "$made documents, each made twice, the same bytes; $shipped of them the release's own"
    local out
    out=$("$PYTHON" packaging/sbom_check.py --arm64-root "$ARM64_ROOT" --deb-tree "amd64=$DIST" "${lists[@]}" "$dir"/1/*.spdx.json) ||
        { sed 's/^/      /' <<<"$out"; fail "packaging/sbom_check.py"; }
    sed 's/^/    /' <<<"$out"

    # The dynamic programs come from the same targets as the static ones: the libraries they load
    # are of the source packages the static ones link.
    local deb program document loaded linked
    version=${versions[0]}
    deb=$RELEASE/health-server_${version}_amd64.deb
    if [ -f "$deb" ]; then
        need objdump binutils
        dpkg-deb -x "$deb" "$dir/deb"
        for program in health-server health-probe; do
            document=$dir/1/$program-$version-linux-amd64.spdx.json
            [ -f "$document" ] || continue
            loaded=$(for lib in $(objdump -p "$dir/deb/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}'); do
                loaded_source "$lib" && echo; done | sort -u | tr '\n' ' ')
            linked=$(linked_sources "$document")
            [ "${loaded% }" = "$linked" ] ||
                fail "the .deb's $program loads ${loaded% }; $(basename "$document") says it links $linked"
            say "$program: links $linked, as the .deb's loads"
        done
    fi

    sbom_refusals "$dir" "$version"
    checker_refusals "$dir" "$version" "${lists[@]}"
}

run_check check_sbom "$@"
