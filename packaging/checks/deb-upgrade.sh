#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The version of the next release, which project() names.
next_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$DIST/CMakeCache.txt"; }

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

run_check check_deb_upgrade "$@"
