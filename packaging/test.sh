#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks of what an operator installs: the `make install` tree, the release (its files,
# checksums and SBOMs), the Debian packages of both architectures (contents, dependencies,
# lintian; the amd64 one installed, served from, upgraded to a newer version and removed, the
# arm64 one's programs run under qemu-user), the systemd unit (its settings, systemd-analyze, the
# system calls the server makes against the unit's filter), the static programs of both
# architectures in an empty root, the container images (configs, labels, files, running them),
# and the release made again elsewhere, which must give the same bytes.
#
# Needs root: it installs and removes the package, enters chroots and makes network namespaces
# of its own, so every server it starts listens on a private loopback and port 8080 on the host
# is never touched. Tools that are missing are installed with apt-get; a check whose tool
# cannot be had says so and is skipped. `make test-packaging` builds what it checks first: the
# release in $RELEASE (make release), whose build trees ($DIST, ...) the install checks use.
#
#   packaging/test.sh [CHECK...]     all checks, or the ones named
#
# The lists of system call names are split on purpose.
# shellcheck disable=SC2046,SC2206
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
self="$PWD/packaging/test.sh"

# What is installed and packaged is built there (make dist), without the test suites.
DIST=${DIST:-build-dist}
RELEASE=${RELEASE:-build-release}
ARM64_DEPS=build-arm64-deps
ARCHES=(amd64 arm64)
# An arm64 program of the package, run under qemu-user with the arm64 libraries it loads: the
# cross toolchain's, and liburing2 as cmake/arm64-deps.sh unpacked it.
ARM64_RUN=(qemu-aarch64-static -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$PWD/$ARM64_DEPS/usr/lib/aarch64-linux-gnu")
PACKAGE=health-server
UNIT=packaging/health-server.service
IMAGE_USER=65532:65532
SKIP=77
# env -i empties PATH, so chroot is named by its path.
CHROOT=$(command -v chroot || echo /usr/sbin/chroot)
CHECKS=(install release sbom deb-contents lintian unit unit-syscalls maintainer-scripts deb-install deb-upgrade
    apt-repository deb-arm64 static image kubernetes haproxy reproducible)

version() { sed -n 's/^HEALTHD_VERSION_STRING:STRING=//p' "$DIST/CMakeCache.txt"; }
# The version of the next release, which project() names.
next_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$DIST/CMakeCache.txt"; }
# The version as an image tag (packaging/image.py).
image_tag() { version | tr '~+' '-.'; }
# The release's files, by architecture.
deb_file() { echo "$RELEASE/${PACKAGE}_$(version)_${1:-amd64}.deb"; }
static_file() { echo "$RELEASE/$1-$(version)-linux-$2"; }
docker_archive() { echo "$RELEASE/health-server-$(version)-linux-$1-docker.tar"; }
oci_archive() { echo "$RELEASE/health-server-$(version)-oci.tar"; }
need_file() { [ -f "$1" ] || fail "$1 is missing; run make release"; }
# What the image labels must say of this checkout: what the Makefile passed to the release it
# made, or else what it would work out (the last commit's time and id).
commit_time() { echo "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"; }
revision() { echo "${REVISION:-$(git rev-parse HEAD)}"; }
commit_time_utc() { date -u -d "@$(commit_time)" +%Y-%m-%dT%H:%M:%SZ; }
# Binutils for an architecture's programs.
tool_for() { if [ "$1" = arm64 ]; then echo "aarch64-linux-gnu-$2"; else echo "$2"; fi; }

# Commands run when this process ends, however it ends: servers it started are stopped, its
# temporary files removed.
AT_EXIT=()
at_exit() { AT_EXIT+=("$1"); }
run_at_exit() {
    local i
    for ((i = ${#AT_EXIT[@]} - 1; i >= 0; i--)); do eval "${AT_EXIT[i]}" || true; done
}
trap run_at_exit EXIT

say() { echo "    $*"; }
fail() {
    echo "    FAIL: $*" >&2
    exit 1
}
skip() {
    echo "    SKIP: $*"
    exit "$SKIP"
}

# Makes sure `command` is there, installing `package` with apt-get when it can; skips the check
# when it cannot.
need() {
    local command=$1 package=$2
    command -v "$command" >/dev/null && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        say "installing $package"
        if { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null; then
            export APT_UPDATED=1
            command -v "$command" >/dev/null && return 0
        fi
    fi
    skip "$command is not available (package $package could not be installed)"
}

need_root() { [ "$(id -u)" = 0 ] || skip "needs root ($1)"; }

# Runs `function args...` of this script in a network namespace of its own with loopback up.
in_netns() {
    unshare -n -- "$BASH" "$self" __netns "$@"
}

# The health answer, byte for byte, with a well-formed Date.
health_pattern() {
    local date='(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT'
    printf '^HTTP/1\\.1 200 OK\r\nContent-Type: application/json\r\nDate: %s\r\nContent-Length: 16\r\n\r\n\\{"success":true\\}$' "$date"
}
# Its length: the Date value is always 29 bytes.
ANSWER_BYTES=124

# Sends GET /health on a kept connection and reads exactly one answer's bytes.
get_health() {
    local host=$1
    timeout 5 "$BASH" -c '
        exec 3<>"/dev/tcp/$1/8080"
        printf "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n" >&3
        head -c "$2" <&3' get "$host" "$ANSWER_BYTES"
}

expect_health() {
    local host=${1:-127.0.0.1} got
    got=$(get_health "$host") || fail "no answer from $host:8080"
    [[ $got =~ $(health_pattern) ]] || fail "unexpected answer from $host:8080: $(printf '%q' "$got")"
}

# Starts `command...` in the background (its standard error to $SERVER_LOG) and waits until
# port 8080 accepts; SERVER_PID is its process id.
start_server() {
    if [ -z "${SERVER_LOG:-}" ]; then
        SERVER_LOG=$(mktemp)
        at_exit "rm -f '$SERVER_LOG'"
    fi
    "$@" 2>"$SERVER_LOG" </dev/null &
    SERVER_PID=$!
    at_exit stop_server
    local i
    for i in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then return 0; fi
        kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended at start: $(cat "$SERVER_LOG")"
        sleep 0.05
    done
    fail "server did not listen on 8080 within 5 s"
}

# Our own child, so its id stays ours until it is waited for.
stop_server() {
    [ -n "${SERVER_PID:-}" ] || return 0
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}

# ---------------------------------------------------------------------------------------------

# The GNU build ID the linker gave `program`; stripping keeps it.
build_id() { readelf -nW "$1" | sed -n 's/.*Build ID: *//p'; }

# `make install` under DESTDIR for two prefixes: the programs built in $DIST, stripped; the unit
# and the server's manual page naming the paths under that prefix; then `make uninstall` takes
# every file away again.
check_install() {
    need file file
    need readelf binutils
    local root prefix program page installed left
    root=$(mktemp -d)
    at_exit "rm -rf '$root'"
    for prefix in /usr/local /opt/healthd; do
        make --no-print-directory -s install DIST="$DIST" DESTDIR="$root" PREFIX="$prefix" >/dev/null
        for program in health-server health-probe; do
            [ -x "$root$prefix/bin/$program" ] || fail "$prefix/bin/$program not installed"
            file "$root$prefix/bin/$program" | grep -q ', stripped' || fail "$prefix/bin/$program is not stripped"
        done
        [ -n "$(build_id "$DIST/server")" ] && [ "$(build_id "$DIST/server")" = "$(build_id "$root$prefix/bin/health-server")" ] ||
            fail "$prefix/bin/health-server is not $DIST/server"
        grep -qx "ExecStart=$prefix/bin/health-server" "$root$prefix/lib/systemd/system/health-server.service" ||
            fail "the unit under $prefix does not start $prefix/bin/health-server"
        [ -f "$root$prefix/share/man/man8/health-server.8.gz" ] || fail "no manual page under $prefix"
        page=$(gzip -dc "$root$prefix/share/man/man8/health-server.8.gz")
        grep -qxF ".I $prefix/lib/systemd/system/health-server.service" <<<"$page" ||
            fail "the manual page under $prefix does not name $prefix/lib/systemd/system/health-server.service"
        installed=$(cd "$root$prefix" && find . ! -type d | sort | tr '\n' ' ')

        make --no-print-directory -s uninstall DIST="$DIST" DESTDIR="$root" >/dev/null
        left=$(find "$root" ! -type d)
        [ -z "$left" ] || fail "make uninstall left: $left"
    done
    [ ! -e /opt/healthd ] || fail "DESTDIR was not honoured: /opt/healthd exists"
    say "installed under DESTDIR for /usr/local and /opt/healthd, stripped: $installed"
    say "make uninstall: no file left under DESTDIR, only $(find "$root" -mindepth 1 -type d | wc -l) empty directories"
}

# The path of the library `lib` that an `arch` program loads, from the system (amd64) or from the
# cross toolchain's root and the unpacked arm64 libraries (arm64).
library_path() {
    local lib=$1 arch=$2
    if [ "$arch" = amd64 ]; then
        # awk reads the whole list: leaving early would end ldconfig by SIGPIPE, which pipefail
        # takes for a failure.
        ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {found = $NF} END {print found}'
    else
        local path
        for path in "/usr/aarch64-linux-gnu/lib/$lib" "$ARM64_DEPS/usr/lib/aarch64-linux-gnu/$lib"; do
            [ -e "$path" ] && { echo "$path"; return 0; }
        done
    fi
}
# The Debian package that provides `path` on an `arch` system: for arm64, the cross toolchain's
# package without its suffix, or the unpacked package whose shlibs record names the library.
library_owner() {
    local path=$1 arch=$2 owner
    if [ "$arch" = arm64 ] && [[ $path == $ARM64_DEPS/* ]]; then
        local soname=${path##*/} record
        for record in "$ARM64_DEPS"/control/*/shlibs; do
            awk -v lib="${soname%.so.*}" -v major="${soname##*.so.}" '$1 == lib && $2 == major {found = 1} END {exit !found}' "$record" &&
                { basename "$(dirname "$record")"; return 0; }
        done
        return 1
    fi
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
        owner=$(dpkg -S "$path" | head -1 | cut -d: -f1)
    echo "${owner%-arm64-cross}"
}

check_deb_contents() {
    need objdump binutils
    need aarch64-linux-gnu-objdump binutils-aarch64-linux-gnu
    need file file
    need man man-db
    local arch
    for arch in "${ARCHES[@]}"; do deb_contents "$arch"; done
}
deb_contents() {
    local arch=$1 deb files depends
    deb=$(deb_file "$arch")
    need_file "$deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
    files=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
    for path in /usr/bin/health-server /usr/bin/health-probe /usr/lib/systemd/system/health-server.service \
        /usr/share/man/man8/health-server.8.gz /usr/share/man/man1/health-probe.1.gz \
        /usr/share/doc/health-server/copyright /usr/share/doc/health-server/changelog.gz; do
        grep -qx "$path" <<<"$files" || fail "$path is not in the package"
    done
    say "$(basename "$deb"): $(grep -vc '/$' <<<"$files") files, $(stat -c %s "$deb") bytes"

    # Every library the programs load comes from a package named in Depends.
    depends=$(dpkg-deb -f "$deb" Depends)
    say "Depends: $depends"
    local tmp lib path owner objdump
    objdump=$(tool_for "$arch" objdump)
    tmp=$(mktemp -d)
    at_exit "rm -rf '$tmp'"
    dpkg-deb -x "$deb" "$tmp"
    for program in health-server health-probe; do
        for lib in $($objdump -p "$tmp/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}'); do
            path=$(library_path "$lib" "$arch")
            [ -n "$path" ] || fail "$program needs $lib, which is not on this system"
            owner=$(library_owner "$path" "$arch") || fail "no package is known to provide $path"
            [[ ", $depends" == *", $owner "* || ", $depends" == *", $owner,"* || ", $depends" == *", $owner" ]] ||
                fail "$program needs $lib from $owner, which Depends does not name"
        done
    done
    for program in health-server health-probe; do
        file "$tmp/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
        [ "$arch" = arm64 ] && { file "$tmp/usr/bin/$program" | grep -q 'ARM aarch64' || fail "$program is not an aarch64 program"; }
        # Built with _FORTIFY_SOURCE: some libc call goes through its checked form.
        $objdump -T "$tmp/usr/bin/$program" | grep -q ' __[a-z_]*_chk$' || fail "$program calls no checked libc function"
    done

    # The change log's newest entry is this version.
    local logged
    logged=$(gzip -dc "$tmp/usr/share/doc/health-server/changelog.gz" | head -1 | sed -n 's/^health-server (\([^)]*\)).*/\1/p')
    [ "$logged" = "$(version)" ] || fail "packaging/debian/changelog starts with $logged, the project is $(version)"
    # Manual pages render without a warning.
    for page in man8/health-server.8.gz man1/health-probe.1.gz; do
        local warnings
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$tmp/usr/share/man/$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
    done
}

check_lintian() {
    need lintian lintian
    local arch deb out
    for arch in "${ARCHES[@]}"; do
        deb=$(deb_file "$arch")
        need_file "$deb"
        # lintian warns that it runs as root; that is not about the package.
        out=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges') ||
            { echo "$out"; fail "lintian reports errors or warnings on $deb"; }
        if [ -z "$out" ]; then say "lintian $arch: no tags"; else say "lintian $arch (no errors, no warnings):" && sed 's/^/      /' <<<"$out"; fi
    done
}

check_unit() {
    # The settings the unit promises, each with its value.
    local setting
    for setting in Type=exec Restart=always DynamicUser=yes CapabilityBoundingSet= AmbientCapabilities= \
        NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes \
        ProtectKernelTunables=yes ProtectControlGroups=yes "RestrictAddressFamilies=AF_INET AF_INET6" \
        RestrictNamespaces=yes LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native \
        SystemCallFilter=@system-service ExecStart=/usr/bin/health-server; do
        grep -qxF "$setting" "$UNIT" || fail "the unit lacks $setting"
    done
    grep -qE '^LimitNOFILE=[0-9]+$' "$UNIT" || fail "the unit has no numeric LimitNOFILE"
    grep -q '^ProcSubset=' "$UNIT" && fail "ProcSubset= would hide /proc/sys/net/core/somaxconn"

    need systemd-analyze systemd
    # verify wants the program where ExecStart says; a copy that starts the built one instead.
    local dir out
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    sed "s|^ExecStart=.*|ExecStart=$PWD/$DIST/server|" "$UNIT" >"$dir/health-server.service"
    if ! out=$(systemd-analyze verify --man=no "$dir/health-server.service" 2>&1); then
        if grep -qiE 'failed to (initialize|set up) manager|no such file or directory.*(cgroup|/run/systemd)' <<<"$out"; then
            skip "systemd-analyze verify cannot run here: $out"
        fi
        echo "$out"
        fail "systemd-analyze verify"
    fi
    [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify printed warnings"; }
    say "systemd-analyze verify: clean"
    if out=$(systemd-analyze security --offline=yes --no-pager "$dir/health-server.service" 2>&1); then
        say "systemd-analyze security: $(grep -i 'overall exposure level' <<<"$out" | sed 's/.*exposure level for [^:]*: *//')"
    else
        say "systemd-analyze security --offline cannot score it here: $(tail -1 <<<"$out")"
    fi
}

# The effective filter of the unit: the groups and calls of its SystemCallFilter= lines, those
# with "~" taken away. Groups are expanded by systemd-analyze itself.
expand_syscalls() {
    local name
    for name in "$@"; do
        if [[ $name == @* ]]; then
            expand_syscalls $(systemd-analyze syscall-filter --no-pager "$name" |
                awk 'NR > 1 && $1 !~ /^#/ && NF {print $1}')
        else
            echo "$name"
        fi
    done
}
unit_allowed_syscalls() {
    local allow=() deny=() line value
    while IFS= read -r line; do
        value=${line#SystemCallFilter=}
        if [[ $value == ~* ]]; then deny+=(${value#\~}); else allow+=($value); fi
    done < <(grep '^SystemCallFilter=' "$UNIT")
    comm -23 <(expand_syscalls "${allow[@]}" | sort -u) <(expand_syscalls "${deny[@]}" | sort -u)
}

# The server under strace, serving a few requests; prints the names of the calls it made.
traced_calls() {
    local trace=$1
    shift
    in_netns trace_server "$trace" "$@"
    awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z0-9_]+\(/)) print substr($0, 1, RLENGTH - 1) }' "$trace" | sort -u
}
trace_server() {
    local trace=$1
    shift
    strace -f -qq -o "$trace" "$@" "$PWD/$DIST/server" 2>/dev/null &
    local tracer=$!
    at_exit "stop_traced '$trace' $tracer"
    for _ in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then break; fi
        sleep 0.05
    done
    for _ in 1 2 3; do expect_health; done
}

# The server is the process strace started: the first line of the trace is its execve. It is
# ended by that id, once its executable shows it is still that process.
stop_traced() {
    local trace=$1 tracer=$2 pid
    pid=$(head -1 "$trace" | cut -d' ' -f1)
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PWD/$DIST/server" ] && kill "$pid"
    wait "$tracer" 2>/dev/null || true
}

check_unit_syscalls() {
    need_root "network namespaces"
    need systemd-analyze systemd
    need strace strace
    local dir allowed calls refused
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    allowed=$(unit_allowed_syscalls)
    [ -n "$allowed" ] || skip "systemd-analyze cannot list the filter's system calls"
    calls=$(traced_calls "$dir/trace")
    refused=$(comm -23 <(echo "$calls") <(echo "$allowed"))
    [ -z "$refused" ] || fail "the unit's filter would refuse: $(tr '\n' ' ' <<<"$refused")"
    if grep -qx io_uring_setup <<<"$calls" && grep -qx io_uring_enter <<<"$calls"; then
        say "io_uring loop: all $(wc -l <<<"$calls") calls the server made are inside the unit's filter"
    else
        say "epoll loop (io_uring not offered here): all $(wc -l <<<"$calls") calls are inside the unit's filter"
    fi
    # Were io_uring_setup refused the way the filter refuses (EPERM), the workers run epoll.
    calls=$(traced_calls "$dir/trace2" -e inject=io_uring_setup:error=EPERM)
    grep -qx epoll_wait <<<"$calls" || fail "with io_uring_setup refused, no epoll loop ran"
    grep -qx io_uring_enter <<<"$calls" && fail "with io_uring_setup refused, a ring was still entered"
    say "io_uring_setup refused with EPERM: served by the epoll loops"
}

# Writes stand-ins for `tool...` into `dir`, each of which only appends "tool ARGS" to dir/calls.
stand_ins() {
    local dir=$1 tool
    shift
    for tool in "$@"; do
        printf '#!/bin/sh\necho "%s $*" >>%s\n' "$tool" "$dir/calls" >"$dir/$tool"
        chmod +x "$dir/$tool"
    done
}

# The maintainer scripts where systemd runs: /run/systemd/system is made in a mount namespace of
# their own, and the systemd helpers are stand-ins that record how they are called.
check_maintainer_scripts() {
    need_root "a mount namespace"
    local stubs
    stubs=$(mktemp -d)
    at_exit "rm -rf '$stubs'"
    stand_ins "$stubs" deb-systemd-helper deb-systemd-invoke systemctl
    unshare -m -- "$BASH" "$self" __under_systemd "$stubs" "$BASH" "$self" __maintainer_scripts "$stubs"
}
maintainer_scripts_inside() {
    local calls=$1/calls scripts=packaging/debian
    sh "$scripts/postinst" configure
    grep -qx 'deb-systemd-helper enable health-server.service' "$calls" || fail "postinst does not enable the unit"
    grep -qx 'deb-systemd-invoke start health-server.service' "$calls" || fail "postinst does not start the unit"
    : >"$calls"
    sh "$scripts/postinst" configure 0.0.9
    grep -qx 'deb-systemd-invoke restart health-server.service' "$calls" || fail "an upgrade does not restart the unit"
    : >"$calls"
    sh "$scripts/prerm" remove
    grep -qx 'deb-systemd-invoke stop health-server.service' "$calls" || fail "prerm does not stop the unit"
    : >"$calls"
    sh "$scripts/postrm" remove
    grep -qx 'deb-systemd-helper purge health-server.service' "$calls" ||
        fail "postrm remove leaves the unit's enablement behind"
    grep -qx 'systemctl --system daemon-reload' "$calls" || fail "postrm does not reload systemd"
    say "postinst enables and starts (restarts on upgrade), prerm stops, postrm forgets the unit"
}

# Runs `command...` as if systemd ran this machine, in the mount namespace this script was
# started in: /run is a tmpfs holding /run/systemd/system, and the stand-ins in `stubs` come
# first in PATH, which dpkg hands on to the maintainer scripts.
under_systemd() {
    local stubs=$1
    shift
    mount -t tmpfs none /run
    mkdir -p /run/systemd/system
    PATH="$stubs:$PATH" "$@"
}

check_deb_install() {
    need_root "dpkg -i"
    local deb listed
    deb=$(deb_file)
    [ -f "$deb" ] || fail "$deb is missing; run make deb"
    # An installation of the host's own is not this check's to remove.
    if dpkg -s "$PACKAGE" >/dev/null 2>&1; then skip "$PACKAGE is already installed on this host (dpkg -P $PACKAGE first)"; fi
    local log
    log=$(mktemp)
    # Whatever happens, the host is left without the package.
    at_exit "rm -f '$log'; dpkg -P '$PACKAGE' >/dev/null 2>&1 || true"
    dpkg -i "$deb" >"$log" 2>&1 || { cat "$log"; fail "dpkg -i $deb"; }
    listed=$(dpkg -L "$PACKAGE" | sort)
    [ -x /usr/bin/health-server ] && [ -x /usr/bin/health-probe ] || fail "programs not installed"

    # The installed unit, with the installed program.
    if command -v systemd-analyze >/dev/null; then
        local out
        out=$(systemd-analyze verify --man=no /usr/lib/systemd/system/health-server.service 2>&1) ||
            { echo "$out"; fail "systemd-analyze verify of the installed unit"; }
        say "installed unit: systemd-analyze verify clean"
    fi

    in_netns serve_installed || fail "the installed server did not serve"

    dpkg -r "$PACKAGE" >/dev/null || fail "dpkg -r"
    local left
    left=$(left_behind "$listed")
    [ -z "$left" ] || fail "left behind after dpkg -r: $(tr '\n' ' ' <<<"$left")"
    local pid
    for pid in /proc/[0-9]*; do
        [[ $(readlink "$pid/exe" 2>/dev/null) == /usr/bin/health-server* ]] &&
            fail "a health-server process (${pid#/proc/}) outlived the package"
    done
    # What dpkg itself keeps after -r is its record of the package (for postrm purge); purge
    # takes that too.
    dpkg -P "$PACKAGE" >/dev/null 2>&1 || true
    ! dpkg -s "$PACKAGE" >/dev/null 2>&1 || fail "dpkg still lists $PACKAGE after purge"
    say "dpkg -i, GET /health from /usr/bin/health-server, dpkg -r: $(grep -vc '^/\.$' <<<"$listed") paths listed, none left"
}
serve_installed() {
    start_server /usr/bin/health-server
    expect_health 127.0.0.1
    expect_health ::1
    /usr/bin/health-probe || fail "health-probe says unhealthy"
    stop_server
}

# What of the package is still on disk, one path a line: of the paths in `listed` (what dpkg -L
# gave), those that are not directories, which other packages share (/usr/bin); its own doc
# directory; the unit's enablement links and deb-systemd-helper's record of them.
left_behind() {
    local path
    while IFS= read -r path; do
        [ -d "$path" ] && continue
        if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
    done <<<"$1"
    if [ -d /usr/share/doc/health-server ]; then echo /usr/share/doc/health-server; fi
    find /etc/systemd /var/lib/systemd -name '*health-server*' 2>/dev/null || true
}

# Upgrading in place. The package is built once more, one patch version up and without
# health-probe's manual page: a file that a newer version no longer ships, which dpkg must take
# away. The release's package is installed, then the newer one over it with dpkg -i as if
# systemd ran this machine. The unit keeps the state the operator left it in, enabled or
# disabled; the service is restarted; every file of the package is the new version's.
UNIT_NAME=health-server.service
UNIT_LINK=/etc/systemd/system/multi-user.target.wants/$UNIT_NAME
DROPPED=/usr/share/man/man1/health-probe.1.gz
check_deb_upgrade() {
    need_root "dpkg -i, a mount namespace"
    need git git
    need dpkg-parsechangelog dpkg-dev
    need deb-systemd-helper init-system-helpers
    need systemctl systemd
    local old_deb old new
    old_deb=$(deb_file)
    need_file "$old_deb"
    # An installation of the host's own is not this check's to replace or remove.
    if dpkg -s "$PACKAGE" >/dev/null 2>&1; then skip "$PACKAGE is already installed on this host (dpkg -P $PACKAGE first)"; fi
    git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout: the newer version is built from the files git tracks"
    old=$(version)
    # The release after the next: above every build of this commit, a release or not.
    new=$(awk -F. -v OFS=. '{ $NF += 1; print }' <<<"$(next_version)")
    dpkg --compare-versions "$new" gt "$old" || fail "$new does not sort above $old"

    # A build tree beside $DIST, under a name of its own so that two runs never share one; by its
    # full path, as the maintainer scripts run elsewhere and reach the stand-ins in it.
    local dir new_deb
    dir=$(realpath "$(mktemp -d "${DIST%/}-next.XXXXXX")")
    at_exit "rm -rf '$dir'"
    build_next_deb "$dir" "$old" "$new"
    new_deb=$dir/build/${PACKAGE}_${new}_$(dpkg --print-architecture).deb
    [ -f "$new_deb" ] || fail "cpack wrote no $new_deb"

    local old_files new_files dropped
    mkdir "$dir/old" "$dir/new"
    dpkg-deb -x "$old_deb" "$dir/old"
    dpkg-deb -x "$new_deb" "$dir/new"
    old_files=$(files_under "$dir/old")
    new_files=$(files_under "$dir/new")
    dropped=$(comm -23 <(echo "$old_files") <(echo "$new_files"))
    [ "$dropped" = "$DROPPED" ] || fail "of the files of $old, $new should lack $DROPPED alone; it lacks: ${dropped:-none}"

    local stubs=$dir/stubs log=$dir/dpkg.log state left calls
    mkdir "$stubs"
    stand_ins "$stubs" deb-systemd-invoke systemctl
    # With --root, systemctl only edits unit files and asks no running systemd; deb-systemd-helper
    # calls it so (a preset on a unit it has no record of), and those links are made for real.
    # shellcheck disable=SC2016
    printf 'case "$1" in --root=*) exec %s "$@" ;; esac\n' "$(command -v systemctl)" >>"$stubs/systemctl"
    # Whatever happens, the host is left without the package.
    at_exit "dpkg -P '$PACKAGE' >/dev/null 2>&1 || true"
    for state in enabled disabled; do
        dpkg -i "$old_deb" >"$log" 2>&1 || { cat "$log"; fail "dpkg -i $old_deb"; }
        [ "$(unit_state)" = enabled ] || fail "installing $old leaves the unit $(unit_state), not enabled"
        # As an operator disables it; systemctl edits the links without a running systemd too.
        if [ "$state" = disabled ]; then systemctl disable --quiet "$UNIT_NAME"; fi

        : >"$stubs/calls"
        unshare -m -- "$BASH" "$self" __under_systemd "$stubs" dpkg -i "$new_deb" >"$log" 2>&1 ||
            { cat "$log"; fail "dpkg -i $new_deb over $old"; }
        calls=$(paste -sd';' "$stubs/calls" | sed 's/;/; /g')
        [ "$(unit_state)" = "$state" ] || fail "the unit, $state before the upgrade, is after it: $(unit_state)"
        # Asked of a disabled unit too: deb-systemd-invoke starts nothing that is disabled and
        # not running.
        grep -qx "deb-systemd-invoke restart $UNIT_NAME" "$stubs/calls" ||
            fail "the upgrade did not restart the service; it called: ${calls:-nothing}"
        expect_upgraded "$new" "$dir/new" "$new_files" "$old_files"
        if [ "$state" = enabled ]; then in_netns serve_installed || fail "the upgraded server did not serve"; fi
        say "unit $state, dpkg -i of $new over $old: still $state; the maintainer scripts called: $calls"

        dpkg -P "$PACKAGE" >/dev/null || fail "dpkg -P after the upgrade"
        left=$(left_behind "$(sort -u <<<"$old_files"$'\n'"$new_files")")
        [ -z "$left" ] || fail "left behind after the upgrade and dpkg -P: $(tr '\n' ' ' <<<"$left")"
    done
    say "after each upgrade: dpkg lists $new and its $(wc -l <<<"$new_files") files, each with $new's content;" \
        "$DROPPED (only in $old) is gone; no .dpkg-* copies"
    say "$UPGRADED_SAYS"
}

# Builds the package at version `new` in `dir`, as `make deb` builds $DIST, from a copy of the
# files git tracks as they are in the worktree (`old` is their version), so that edits not yet
# committed are in both versions. The copy differs from them in three places: the project's
# version, a change log entry for it on top, and no install rule for health-probe's manual page.
build_next_deb() {
    local dir=$1 old=$2 new=$3
    local src=$dir/src out=$dir/build changelog=$dir/src/packaging/debian/changelog
    mkdir "$src"
    git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$src"

    local project
    project=$(next_version)
    sed -i "s/^project(healthd VERSION ${project//./\\.} /project(healthd VERSION $new /" "$src/CMakeLists.txt"
    grep -q "^project(healthd VERSION $new " "$src/CMakeLists.txt" || fail "CMakeLists.txt does not declare version $project"
    # Dated a day after the entry before it, so the same sources give the same change log.
    local maintainer stamp parsed
    maintainer=$(dpkg-parsechangelog -l "$changelog" -S Maintainer)
    stamp=$(($(dpkg-parsechangelog -l "$changelog" -S Timestamp) + 86400))
    {
        printf '%s (%s) unstable; urgency=medium\n\n' "$PACKAGE" "$new"
        printf '  * The sources of %s, without the manual page of health-probe.\n\n' "$old"
        printf ' -- %s  %s\n\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$stamp")"
        cat "$changelog"
    } >"$changelog.next"
    mv "$changelog.next" "$changelog"
    parsed=$(dpkg-parsechangelog -l "$changelog" -S Version 2>&1)
    [ "$parsed" = "$new" ] || fail "the change log with an entry for $new does not parse: $parsed"
    # The CMake line as it is written, ${...} and all.
    # shellcheck disable=SC2016
    sed -i '\|^healthd_install_gzipped(${HEALTHD_PACKAGING_DIR}/health-probe\.1 |d' "$src/packaging/packaging.cmake"

    # Built as `make deb` builds the package.
    make -C "$src" --no-print-directory deb DIST="$out" JOBS="${JOBS:-$(nproc)}" >"$dir/build.log" 2>&1 ||
        { tail -20 "$dir/build.log"; fail "building $new"; }
}

# The files (not directories) of an unpacked package in `root`, as absolute paths, sorted.
files_under() { (cd "$1" && find . ! -type d | sed 's|^\.||' | sort); }

# The unit's enablement as the three that keep it see it: its link in multi-user.target.wants
# to the installed unit, deb-systemd-helper's record (which the next postinst goes by) and
# systemctl. Prints enabled or disabled when they agree, all three otherwise.
unit_state() {
    local link=disabled helper=disabled ctl
    if [ -L "$UNIT_LINK" ] && [ -e "$UNIT_LINK" ] &&
        [ "$(readlink -f "$UNIT_LINK")" = "$(readlink -f "/usr/lib/systemd/system/$UNIT_NAME")" ]; then link=enabled; fi
    # The helper answers only within a maintainer script, which the variable says this is.
    if DPKG_MAINTSCRIPT_PACKAGE=$PACKAGE deb-systemd-helper --quiet was-enabled "$UNIT_NAME"; then helper=enabled; fi
    ctl=$(systemctl is-enabled "$UNIT_NAME" 2>/dev/null) || true
    if [ "$link" = "$helper" ] && [ "$helper" = "$ctl" ]; then
        echo "$link"
    else
        echo "link $link, deb-systemd-helper $helper, systemctl ${ctl:-unknown}"
    fi
}

# After the upgrade to `new` (unpacked in `tree`, its files `new_files`; `old_files` those of the
# version before): dpkg lists the new version and exactly its files, each on disk with the new
# content; of the old files only those the new version ships are there; dpkg left no copies
# beside them (.dpkg-new, .dpkg-old, .dpkg-dist, .dpkg-tmp), nor anything else in the doc
# directory. What the new programs and change log say is left in UPGRADED_SAYS.
expect_upgraded() {
    local new=$1 tree=$2 new_files=$3 old_files=$4 status listed path
    status=$(dpkg-query -W -f '${Version} ${db:Status-Abbrev}' "$PACKAGE")
    [ "$status" = "$new ii " ] || fail "dpkg has $PACKAGE as '$status', not $new installed"
    listed=$(dpkg -L "$PACKAGE" | while IFS= read -r path; do [ -d "$path" ] || echo "$path"; done | sort)
    [ "$listed" = "$new_files" ] ||
        fail "dpkg -L differs from the files of $new: $(diff <(echo "$new_files") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
    while IFS= read -r path; do
        cmp -s "$path" "$tree$path" || fail "$path is not the one $new ships"
    done <<<"$new_files"
    while IFS= read -r path; do
        grep -qxF "$path" <<<"$new_files" && continue
        if [ -e "$path" ] || [ -L "$path" ]; then fail "$path, which $new no longer ships, is still there"; fi
    done <<<"$old_files"
    local copies strays
    copies=$(sort -u <<<"$old_files"$'\n'"$new_files" | while IFS= read -r path; do compgen -G "$path.dpkg-*" || true; done)
    [ -z "$copies" ] || fail "dpkg left copies: $(tr '\n' ' ' <<<"$copies")"
    strays=$(find /usr/share/doc/health-server ! -type d | sort | comm -23 - <(echo "$listed"))
    [ -z "$strays" ] || fail "in the doc directory but not in the package: $(tr '\n' ' ' <<<"$strays")"

    local probe logged
    probe=$(/usr/bin/health-probe --version)
    [ "$probe" = "health-probe $new" ] || fail "health-probe --version says: $probe"
    logged=$(gzip -dc /usr/share/doc/health-server/changelog.gz | sed -n 1p)
    [[ $logged == "$PACKAGE ($new) "* ]] || fail "the installed change log starts: $logged"
    UPGRADED_SAYS="health-probe --version: $probe; the change log starts: $logged"
}

# packaging/static-arm64.sh on the arm64 pair in `dir`, its lines without the first and last.
arm64_pair() { bash packaging/static-arm64.sh "$1" | sed 1d | grep -v '^static arm64 pair: ok$'; }

# The release's static programs: amd64's served from an empty root here, arm64's by
# packaging/static-arm64.sh under qemu-user.
check_static() {
    need_root "chroot"
    need readelf binutils
    need file file
    need ss iproute2
    local arch program path size
    for arch in "${ARCHES[@]}"; do
        for program in health-server health-probe; do
            path=$(static_file "$program" "$arch")
            need_file "$path"
            [ -x "$path" ] || fail "$path is not executable"
            readelf -lW "$path" | grep -q 'Requesting program interpreter' && fail "$path has an interpreter"
            readelf -dW "$path" | grep -q NEEDED && fail "$path needs shared libraries"
            file "$path" | grep -q ', stripped' || fail "$path is not stripped"
        done
        path=$(static_file health-server "$arch")
        size=$(stat -c %s "$path")
        say "$path: $size bytes ($((size / 1024)) KiB), $(file -b "$path" | cut -d, -f1-2,4)"
    done
    in_netns serve_static
    local arm64
    arm64=$(mktemp -d)
    at_exit "rm -rf '$arm64'"
    cp "$(static_file health-server arm64)" "$arm64/health-server"
    cp "$(static_file health-probe arm64)" "$arm64/health-probe"
    arm64_pair "$arm64" || fail "the arm64 pair"
}
serve_static() {
    local root log
    root=$(mktemp -d)
    log=$(mktemp)
    at_exit "rm -rf '$root' '$log'"
    chmod 755 "$root"
    cp "$(static_file health-server amd64)" "$root/health-server"
    local before
    before=$(date -u +%s)
    # Nothing but the program: no /proc, no /etc, no zone files, no environment, no account.
    SERVER_LOG=$log start_server env -i "$CHROOT" --userspec=65534:65534 "$root" /health-server
    expect_health 127.0.0.1
    "$(static_file health-probe amd64)" || fail "health-probe says unhealthy"
    local backlog
    backlog=$(ss -Hltn 'sport = :8080' | awk '{print $3}')
    stop_server
    [ "$backlog" = 128 ] || fail "listen backlog is $backlog, not 128 without /proc"
    local line stamp logged
    line=$(head -1 "$log")
    [[ $line =~ ^([0-9]{4})/([0-9]{2})/([0-9]{2})\ ([0-9]{2}:[0-9]{2}:[0-9]{2})\ server\ starting\ on\ :8080$ ]] ||
        fail "start line: $line"
    stamp="${BASH_REMATCH[1]}-${BASH_REMATCH[2]}-${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
    logged=$(date -u -d "$stamp" +%s)
    ((logged >= before - 1 && logged <= $(date -u +%s) + 1)) || fail "start line is not in UTC: $line (now $(date -u))"
    [ "$(wc -l <"$log")" = 1 ] || fail "more than the start line: $(cat "$log")"
    say "in an empty root: '$line' (UTC), GET /health answered, backlog 128"
}

# The images: each platform's Docker archive loaded into podman (config, health check, labels,
# files, then run), both loaded side by side, and the OCI archive's index naming both platforms
# with the same layers.
check_image() {
    need_root "podman"
    need podman podman
    need jq jq
    local arch
    for arch in "${ARCHES[@]}"; do image_of "$arch"; done
    both_archives
    oci_index
}
# Each platform's archive carries a tag of its own, so loading both leaves both named.
both_archives() {
    local arch image
    for arch in "${ARCHES[@]}"; do
        image="localhost/health-server:$(image_tag)-$arch"
        podman rmi -f "$image" >/dev/null 2>&1 || true
        at_exit "podman rmi -f '$image' >/dev/null 2>&1 || true"
    done
    for arch in "${ARCHES[@]}"; do
        podman load -q -i "$(docker_archive "$arch")" >/dev/null || fail "podman load -i $(docker_archive "$arch")"
    done
    for arch in "${ARCHES[@]}"; do
        image="localhost/health-server:$(image_tag)-$arch"
        [ "$(podman image inspect --format '{{.Architecture}}' "$image" 2>/dev/null)" = "$arch" ] ||
            fail "after loading both archives, $image is not the $arch image"
        podman rmi -f "$image" >/dev/null 2>&1 || true
    done
    say "both archives loaded side by side: $(for arch in "${ARCHES[@]}"; do printf 'health-server:%s-%s ' "$(image_tag)" "$arch"; done)each its own platform"
}
# The labels every config and the index carry.
expected_labels() {
    jq -cn --arg version "$(version)" --arg revision "$(revision)" --arg created "$(commit_time_utc)" \
        --arg source "${SOURCE_URL:-$(sed -n 's/^SOURCE_URL ?= //p' Makefile)}" '{
        "org.opencontainers.image.created": $created,
        "org.opencontainers.image.description": "HTTP/1.x server that answers health probes on port 8080",
        "org.opencontainers.image.licenses": "Apache-2.0",
        "org.opencontainers.image.revision": $revision,
        "org.opencontainers.image.source": $source,
        "org.opencontainers.image.title": "health-server",
        "org.opencontainers.image.version": $version}'
}
image_of() {
    local arch=$1 archive image config labels
    archive=$(docker_archive "$arch")
    need_file "$archive"
    image="localhost/health-server:$(image_tag)-$arch"
    # The name is this release's: an image of the same name that was there before is replaced.
    podman rmi -f "$image" >/dev/null 2>&1 || true
    podman load -q -i "$archive" >/dev/null || fail "podman load -i $archive"
    at_exit "podman image unmount '$image' >/dev/null 2>&1; podman rmi -f '$image' >/dev/null 2>&1 || true"
    config=$(podman image inspect "$image" | jq '.[0]')
    [ "$(jq -r .Architecture <<<"$config")" = "$arch" ] || fail "$archive is for $(jq -r .Architecture <<<"$config")"
    [ "$(jq -r .Config.User <<<"$config")" = "$IMAGE_USER" ] || fail "user is not $IMAGE_USER"
    [ "$(jq -c .Config.Entrypoint <<<"$config")" = '["/health-server"]' ] || fail "entrypoint"
    [ "$(jq -c .Config.Cmd <<<"$config")" = null ] || fail "the image has a Cmd"
    [ "$(jq -c '.Config.ExposedPorts | keys' <<<"$config")" = '["8080/tcp"]' ] || fail "exposed ports"
    [ "$(jq -c .Healthcheck <<<"$config")" = '{"Test":["CMD","/health-probe"],"StartPeriod":2000000000,"Interval":10000000000,"Timeout":3000000000,"Retries":3}' ] ||
        fail "health check: $(jq -c .Healthcheck <<<"$config")"
    labels=$(jq -cS .Config.Labels <<<"$config")
    [ "$labels" = "$(expected_labels | jq -cS .)" ] || fail "labels: $labels, expected $(expected_labels)"
    [ "$(jq -r .Created <<<"$config")" = "$(commit_time_utc)" ] || fail "created $(jq -r .Created <<<"$config"), not the commit's time"

    local root listing
    root=$(podman image mount "$image")
    listing=$(cd "$root" && find . -mindepth 1 -printf '%P %m %u\n' | sort | tr '\n' ';')
    [ "$listing" = "health-probe 555 root;health-server 555 root;" ] || fail "image files: $listing"
    cmp -s "$root/health-server" "$(static_file health-server "$arch")" || fail "the image's server is not the release's"
    say "$(basename "$archive"): $arch, user $IMAGE_USER, entrypoint /health-server, 8080/tcp, HEALTHCHECK /health-probe"
    say "  labels: $(jq -r 'to_entries | map(.key | sub("org.opencontainers.image."; "") ) | join(", ")' <<<"$labels"), created $(commit_time_utc)"

    if [ "$arch" = amd64 ]; then
        run_image "$image" "$root"
    else
        arm64_pair "$root" || fail "the arm64 image's programs"
    fi
    podman image unmount "$image" >/dev/null 2>&1 || true
    podman rmi -f "$image" >/dev/null 2>&1 || true
}
run_image() {
    local image=$1 root=$2 out name=health-server-test-$$
    if out=$(timeout 60 podman run -d --rm --name "$name" --network none "$image" 2>&1); then
        # The health check is the image's own command, run inside the container.
        local healthy=
        for _ in $(seq 50); do
            if podman exec "$name" /health-probe 2>/dev/null; then healthy=1 && break; fi
            sleep 0.1
        done
        podman rm -f "$name" >/dev/null 2>&1 || true
        [ -n "$healthy" ] || fail "podman run: the probe inside the container never saw it healthy"
        say "podman run: the container serves; /health-probe inside it exits 0"
    else
        podman rm -f "$name" >/dev/null 2>&1 || true
        say "podman run is refused here ($(grep -m1 -oE '(crun|runc|OCI)[^"]*' <<<"$out" || tail -1 <<<"$out"));"
        say "running the mounted image with chroot instead"
        in_netns serve_image "$root"
    fi
}
oci_index() {
    local archive dir index manifests arch manifest config layer docker
    archive=$(oci_archive)
    need_file "$archive"
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    mkdir "$dir/oci"
    tar -xf "$archive" -C "$dir/oci"
    blob() { echo "$dir/oci/blobs/sha256/${1#sha256:}"; }
    [ "$(jq -c '.manifests | map(.annotations["org.opencontainers.image.ref.name"])' "$dir/oci/index.json")" = "[\"localhost/health-server:$(image_tag)\"]" ] ||
        fail "index.json: $(cat "$dir/oci/index.json")"
    index=$(blob "$(jq -r '.manifests[0].digest' "$dir/oci/index.json")")
    [ "$(jq -r .mediaType "$index")" = application/vnd.oci.image.index.v1+json ] || fail "index.json does not name an image index"
    manifests=$(jq -c '[.manifests[].platform | .os + "/" + .architecture + (if .variant then "/" + .variant else "" end)]' "$index")
    [ "$manifests" = '["linux/amd64","linux/arm64/v8"]' ] || fail "the index holds $manifests"
    [ "$(jq -cS .annotations "$index")" = "$(expected_labels | jq -cS .)" ] || fail "the index's annotations: $(jq -c .annotations "$index")"
    for arch in "${ARCHES[@]}"; do
        manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform.architecture == $a) | .digest' "$index")")
        config=$(blob "$(jq -r .config.digest "$manifest")")
        [ "$(jq -c '[.architecture, .config.User, .config.Entrypoint, (.config.ExposedPorts | keys)]' "$config")" = \
            "[\"$arch\",\"$IMAGE_USER\",[\"/health-server\"],[\"8080/tcp\"]]" ] || fail "OCI $arch config: $(jq -c . "$config")"
        [ "$(jq -cS .config.Labels "$config")" = "$(expected_labels | jq -cS .)" ] || fail "OCI $arch labels"
        [ "$(jq '.layers | length' "$manifest")" = 1 ] || fail "the OCI $arch image has more than one layer"
        layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
        # The same layer as the platform's Docker archive: the same files, byte for byte.
        mkdir -p "$dir/$arch"
        tar -xf "$(docker_archive "$arch")" -C "$dir/$arch"
        docker=$dir/$arch/$(jq -r '.[0].Layers[0]' "$dir/$arch/manifest.json")
        [ "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)" = "$(jq -r '.rootfs.diff_ids[0]' "$config")" ] ||
            fail "the OCI $arch layer is not the one its config names"
        gzip -dc "$layer" | cmp -s - "$docker" || fail "the OCI $arch layer differs from the Docker archive's"
    done
    say "$(basename "$archive"): an image index of linux/amd64 and linux/arm64/v8, the same layers and labels as the Docker archives"
    # podman picks each platform from it.
    local image
    image="localhost/health-server:$(image_tag)"
    for arch in "${ARCHES[@]}"; do
        podman rmi -f "$image" >/dev/null 2>&1 || true
        podman pull -q --arch "$arch" "oci-archive:$archive" >/dev/null || fail "podman pull --arch $arch oci-archive:$archive"
        [ "$(podman image inspect --format '{{.Architecture}}' "$image")" = "$arch" ] || fail "podman took the wrong platform for $arch"
    done
    podman rmi -f "$image" >/dev/null 2>&1 || true
    say "podman pull --arch amd64 and --arch arm64 from it each take their own platform"
    # As the README publishes it: skopeo copies the index with every platform in it (to a local
    # layout here, where a registry would be the destination).
    if command -v skopeo >/dev/null || { [ "$(id -u)" = 0 ] && { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq skopeo >/dev/null; }; then
        skopeo copy -q --all "oci-archive:$archive" "oci:$dir/copy:$(image_tag)" || fail "skopeo copy --all oci-archive:$archive"
        local digest copied
        digest=$(jq -r '.manifests[0].digest' "$dir/copy/index.json")
        copied=$(jq -c '[.manifests[].platform.architecture]' "$dir/copy/blobs/sha256/${digest#sha256:}")
        [ "$copied" = '["amd64","arm64"]' ] || fail "skopeo copy --all took $copied"
        say "skopeo copy --all oci-archive:... takes the index with both platforms"
    else
        say "skopeo could not be installed: the copy that publishes the index is not tried"
    fi
}

# The Kubernetes examples: in step with the image's user and port and the README's probes, locked
# down, their health port behind a NetworkPolicy, and rendered by kubectl (offline).
check_kubernetes() {
    need python3 python3
    python3 -c 'import yaml' 2>/dev/null || need_module_yaml
    need kubectl kubernetes-client
    local out
    out=$(python3 deploy/kubernetes/check.py --kubectl 2>&1) || { echo "$out"; fail "deploy/kubernetes/check.py"; }
    sed 's/^/    /' <<<"$out"
}
need_module_yaml() {
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-yaml >/dev/null
    fi
    python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml could not be installed"
}

# The release folder: exactly the files it promises, each covered by SHA256SUMS, which checks.
check_release() {
    need sha256sum coreutils
    [ -d "$RELEASE" ] || fail "$RELEASE is missing; run make release"
    local v expected actual
    v=$(version)
    expected=$(for arch in "${ARCHES[@]}"; do
        for artifact in "health-server-$v-linux-$arch" "health-probe-$v-linux-$arch" "health-server_${v}_$arch.deb" \
            "health-server-$v-linux-$arch-docker.tar"; do
            echo "$artifact" && echo "$artifact.spdx.json"
        done
    done
    echo "health-server-$v-oci.tar" && echo "health-server-$v-oci.tar.spdx.json" && echo SHA256SUMS && echo apt
    if [ -f "$RELEASE/SHA256SUMS.asc" ]; then echo SHA256SUMS.asc; fi)
    expected=$(LC_ALL=C sort <<<"$expected")
    actual=$(cd "$RELEASE" && LC_ALL=C ls | LC_ALL=C sort)
    [ "$actual" = "$expected" ] || fail "$RELEASE holds: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
    [ "$(awk '{print $2}' "$RELEASE/SHA256SUMS")" = "$(grep -vxE 'SHA256SUMS|SHA256SUMS.asc|apt' <<<"$expected")" ] ||
        fail "SHA256SUMS does not cover exactly the other files"
    (cd "$RELEASE" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
    say "$RELEASE: $(wc -l <"$RELEASE/SHA256SUMS") files, all in SHA256SUMS, which checks"
    local arch
    for arch in "${ARCHES[@]}"; do
        cmp -s "$(deb_file "$arch")" "$RELEASE/apt/pool/main/$(basename "$(deb_file "$arch")")" ||
            fail "the apt repository's $arch package is not the release's"
        grep -qx "Version: $v" "$RELEASE/apt/dists/stable/main/binary-$arch/Packages" ||
            fail "the apt repository lists no $v for $arch"
    done
    say "$RELEASE/apt: a repository of both packages (dists/stable/main/binary-amd64 and -arm64)"
    # The trees it was made in built no test suite and used no GoogleTest.
    local tree
    for tree in "$DIST" build-dist-arm64 build-static build-static-arm64; do
        grep -qx 'HEALTHD_TESTS:BOOL=OFF' "$tree/CMakeCache.txt" || fail "$tree was configured with the tests"
        ! grep -qi gtest "$tree/build.ninja" "$tree/Makefile" 2>/dev/null || fail "$tree builds against GoogleTest"
    done
    say "made in $DIST, build-dist-arm64, build-static and build-static-arm64: no test suites, no GoogleTest"
}

# The release made twice more, from two clones of the last commit at other paths, one after the
# other, with other umasks: the same bytes (packaging/reproducible.sh, make test-reproducible).
check_reproducible() {
    need git git
    bash packaging/reproducible.sh | sed 's/^/    /' || fail "the two builds differ"
}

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
check_deb_arm64() {
    need_root "network namespaces"
    need qemu-aarch64-static qemu-user-static
    local deb root out
    deb=$(deb_file arm64)
    need_file "$deb"
    root=$(mktemp -d)
    at_exit "rm -rf '$root'"
    dpkg-deb -x "$deb" "$root"
    out=$("${ARM64_RUN[@]}" "$root/usr/bin/health-probe" --version) || fail "health-probe --version"
    [ "$out" = "health-probe $(version)" ] || fail "health-probe --version printed: $out"
    "${ARM64_RUN[@]}" "$root/usr/bin/health-probe" --help | grep -q '^usage: health-probe' || fail "health-probe --help"
    in_netns serve_arm64_package "$root"
}
serve_arm64_package() {
    local root=$1
    start_server "${ARM64_RUN[@]}" "$root/usr/bin/health-server"
    expect_health 127.0.0.1
    expect_health ::1
    "${ARM64_RUN[@]}" "$root/usr/bin/health-probe" || fail "health-probe says unhealthy"
    stop_server
    say "the arm64 package's programs under qemu-user: health-probe --version and --help, GET /health over IPv4 and IPv6, the probe healthy"
}

serve_image() {
    local root=$1
    start_server env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-server
    expect_health 127.0.0.1
    env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-probe || fail "the image's health check failed"
    stop_server
    ! env -i "$CHROOT" --userspec="$IMAGE_USER" "$root" /health-probe 2>/dev/null || fail "health check passed with no server"
    say "chroot into the image as $IMAGE_USER: /health-server serves, /health-probe exits 0, then 1 once it is gone"
}

# The README's HAProxy lines against the real server: the backend that sends them sees it up;
# HAProxy's default check (OPTIONS / HTTP/1.0) gets 404 and HTTP/1.1 without Host gets 400.
HAPROXY_SEND='http-check send meth GET uri /health ver HTTP/1.1 hdr Host localhost'
HAPROXY_EXPECTED='told=UP/L7OK/200 default=DOWN/L7STS/404 nohost=DOWN/L7STS/400 '
check_haproxy() {
    need_root "network namespaces"
    need haproxy haproxy
    grep -qxF "    option httpchk" README.md && grep -qxF "    $HAPROXY_SEND" README.md ||
        fail "the README no longer shows: $HAPROXY_SEND"
    in_netns haproxy_states
}
haproxy_states() {
    local dir
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    cat >"$dir/haproxy.cfg" <<CONFIG
defaults
    mode http
    timeout connect 1s
    timeout client 5s
    timeout server 5s
frontend stats
    bind 127.0.0.1:8404
    stats enable
    stats uri /stats
backend told
    option httpchk
    $HAPROXY_SEND
    http-check expect status 200
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
backend default
    option httpchk
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
backend nohost
    option httpchk
    http-check send meth GET uri /health ver HTTP/1.1
    server s 127.0.0.1:8080 check inter 100ms rise 2 fall 2
CONFIG
    haproxy -c -q -f "$dir/haproxy.cfg" || fail "haproxy rejects the configuration"
    SERVER_LOG=$dir/server.log start_server "$PWD/$DIST/server"
    haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
    local haproxy=$! states=
    at_exit "kill $haproxy 2>/dev/null; wait $haproxy 2>/dev/null"
    for _ in $(seq 50); do
        sleep 0.1
        states=$(timeout 2 "$BASH" -c '
            exec 3<>/dev/tcp/127.0.0.1/8404
            printf "GET /stats;csv HTTP/1.0\r\n\r\n" >&3
            cat <&3' 2>/dev/null | awk -F, '
                /^# / { for (i = 1; i <= NF; i++) column[$i] = i }
                $2 == "s" { printf "%s=%s/%s/%s ", $1, $column["status"], $column["check_status"], $column["check_code"] }') || true
        [ "$states" = "$HAPROXY_EXPECTED" ] && break
    done
    [ "$states" = "$HAPROXY_EXPECTED" ] || fail "haproxy sees: ${states:-nothing} ($(tail -3 "$dir/haproxy.log"))"
    say "haproxy $(haproxy -v | head -1 | awk '{print $3}'): with the README's http-check send the server is UP (200); the default check gets 404, HTTP/1.1 without Host 400"
}

# The SPDX documents of a release (packaging/sbom.py), checked by packaging/sbom_check.py against
# the artifacts and this machine's packages. RELEASE is the release's folder, ARM64_PACKAGES the
# list cmake/arm64-deps.sh writes of what it unpacked. Each artifact's document is made twice and
# must come out the same bytes; a document the release already holds must be those bytes too,
# made again at the time it gives. The static programs must link what the .deb's programs load;
# the generator must refuse, in one line, what it cannot know; and the checker must refuse
# documents that are wrong in the ways that matter.
ARM64_PACKAGES=${ARM64_PACKAGES:-$ARM64_DEPS/packages.tsv}
SPDX_LICENCES=/usr/share/nodejs/spdx-license-ids/index.json
SPDX_EXCEPTIONS=/usr/share/nodejs/spdx-exceptions/index.json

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

# The names of what a static program's document says it links, sorted, space-separated.
linked_libraries() {
    python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
names = {p["SPDXID"]: p["name"] for p in d["packages"]}
print(" ".join(sorted(names[r["relatedSpdxElement"]] for r in d["relationships"] if r["relationshipType"] == "STATIC_LINK")))' "$1"
}

check_sbom() {
    need python3 python3
    need dpkg-deb dpkg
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
            SOURCE_DATE_EPOCH=$epoch python3 packaging/sbom.py --kind "$kind" --arch "$arch" --version "$version" \
                --arm64-packages "$ARM64_PACKAGES" --out "$dir/$copy/$name.spdx.json" "$artifact" || fail "sbom.py $name"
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
    out=$(python3 packaging/sbom_check.py --arm64-packages "$ARM64_PACKAGES" "${lists[@]}" "$dir"/1/*.spdx.json) ||
        { sed 's/^/      /' <<<"$out"; fail "packaging/sbom_check.py"; }
    sed 's/^/    /' <<<"$out"

    # The dynamic programs come from the same targets as the static ones: what they load is what
    # the static ones link.
    local deb program document loaded linked
    version=${versions[0]}
    deb=$RELEASE/health-server_${version}_amd64.deb
    if [ -f "$deb" ]; then
        need objdump binutils
        dpkg-deb -x "$deb" "$dir/deb"
        for program in health-server health-probe; do
            document=$dir/1/$program-$version-linux-amd64.spdx.json
            [ -f "$document" ] || continue
            loaded=$(objdump -p "$dir/deb/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}' |
                sed -E 's/^libc\.so\..*/glibc/; s/^libstdc\+\+\.so\..*/libstdc++/; s/^libgcc_s\.so\..*/libgcc/; s/^liburing\.so\..*/liburing/' |
                sort | tr '\n' ' ')
            linked=$(linked_libraries "$document")
            [ "${loaded% }" = "$linked" ] ||
                fail "the .deb's $program loads ${loaded% }; $(basename "$document") says it links $linked"
            say "$program: links $linked, as the .deb's loads"
        done
    fi

    sbom_refusals "$dir" "$version"
    checker_refusals "$dir" "$version" "${lists[@]}"
}

# What packaging/sbom.py must refuse: each row is a label, what its one line says, and the
# command's environment and arguments (--out is added).
sbom_refusals() {
    local dir=$1 version=$2
    local amd64=$RELEASE/health-server-$version-linux-amd64 arm64=$RELEASE/health-server-$version-linux-arm64
    local static=(python3 packaging/sbom.py --kind static --version "$version")
    # dpkg's database without libstdc++-12-dev: the real dpkg-query, asked about another root.
    mkdir "$dir/admin"
    awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^Package: libstdc\+\+-12-dev\n/' /var/lib/dpkg/status >"$dir/admin/status"
    printf 'liburing2\t2.3-3\tarm64\tliburing\n' >"$dir/no-liburing-dev.tsv"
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
        refuses "libstdc++-12-dev not installed" "libstdc++-12-dev for amd64 is not installed" \
            env SOURCE_DATE_EPOCH=0 DPKG_ADMINDIR="$dir/admin" "${static[@]}" --arch amd64 "$amd64"
        # Release names on the wrong files.
        mkdir "$dir/misnamed"
        ln -s "$(readlink -f "$amd64")" "$dir/misnamed/health-server-$version-linux-arm64"
        refuses "an amd64 program named arm64" "is a program for amd64, not arm64" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-packages "$ARM64_PACKAGES" \
            "$dir/misnamed/health-server-$version-linux-arm64"
        if [ -f "$dir/deb/usr/bin/health-server" ]; then
            ln -s "$dir/deb/usr/bin/health-server" "$dir/misnamed/health-server-$version-linux-amd64"
            refuses "the .deb's program named static" "has a program interpreter" \
                env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch amd64 "$dir/misnamed/health-server-$version-linux-amd64"
        fi
    fi
    if [ -f "$arm64" ]; then
        refuses "arm64 list without liburing-dev" "does not list liburing-dev for arm64" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-packages "$dir/no-liburing-dev.tsv" "$arm64"
        refuses "no arm64 list" "No such file or directory" \
            env SOURCE_DATE_EPOCH=0 "${static[@]}" --arch arm64 --arm64-packages "$dir/absent.tsv" "$arm64"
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
        if out=$(python3 packaging/sbom_check.py --arm64-packages "$ARM64_PACKAGES" "$@" "$dir/bad/$name.spdx.json"); then
            fail "sbom_check.py passed a document with $label"
        fi
        [[ $out == *"$expected"* ]] || fail "sbom_check.py, $label: said $out"
        rows=$((rows + 1))
    }
    rejects "another artifact's checksum" "SHA-256 is not the artifact's" \
        'pkg["health-server"]["checksums"][0]["checksumValue"] = "0" * 64' "$@"
    rejects "glibc at another version" "glibc (libc6-dev) is 2.36-1 in the document" \
        'pkg["glibc"]["versionInfo"] = "2.36-1"' "$@"
    rejects "liburing left out" "STATIC_LINKs" \
        'd["packages"].remove(pkg["liburing"]); d["relationships"] = [r for r in d["relationships"] if r["relatedSpdxElement"] != pkg["liburing"]["SPDXID"]]' "$@"
    rejects "a relationship to nothing" "which is not there" \
        'd["relationships"][-1]["relatedSpdxElement"] = "SPDXRef-gone"' "$@"
    rejects "a package nothing leads to" "packages nothing leads to" \
        'd["relationships"] = [r for r in d["relationships"] if r["relatedSpdxElement"] != pkg["liburing"]["SPDXID"]]' "$@"
    rejects "no dataLicense" "dataLicense is None" 'del d["dataLicense"]' "$@"
    rejects "a LicenseRef without its text" "LicenseRef-unknown has no hasExtractedLicensingInfos entry" \
        'pkg["liburing"]["licenseDeclared"] = "MIT AND LicenseRef-unknown"' "$@"
    say "sbom_check.py refuses $rows kinds of wrong document"
}

# ---------------------------------------------------------------------------------------------

case "${1:-}" in
__netns)
    shift
    ip link set lo up
    "$@"
    exit
    ;;
__maintainer_scripts)
    maintainer_scripts_inside "$2"
    exit
    ;;
__under_systemd)
    shift
    under_systemd "$@"
    exit
    ;;
__check)
    "check_${2//-/_}"
    exit
    ;;
esac

[ $# -gt 0 ] && CHECKS=("$@")
passed=0 failed=0 skipped=0
start=$(date +%s)
for name in "${CHECKS[@]}"; do
    echo "packaging: $name"
    rc=0
    "$BASH" "$self" __check "$name" || rc=$?
    case $rc in
    0) passed=$((passed + 1)) ;;
    "$SKIP") skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) && echo "packaging: $name FAILED" ;;
    esac
done
echo "packaging checks took $(($(date +%s) - start)) s"
echo "packaging: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
