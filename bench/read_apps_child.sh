#!/bin/bash
# Reading a phone's apps through the "--read-apps" child, over the stand-in libimobiledevice of the
# tests: the wall and CPU time and the peak resident memory of the whole run (the headless driver,
# the child and any fallback tool: /usr/bin/time counts the CPU of the children it reaped and
# reports the largest peak of the process and those children), and of the child alone on the same
# answer (not for "doubling", which would take gigabytes, nor "full", which has no child). Run from the source tree:
#     bench/read_apps_child.sh [build folder, default build/release] [case ...]
# Cases (default "amp apps"):
#     amp       one app whose display name holds 800,000 '&' (an 800 KB binary answer)
#     apps      5,000 apps with the ten attributes asked for, store metadata of about 3 KB each
#     dicts     5,000 apps as "apps", the store metadata a dictionary of about 600 nodes each; read
#               through the child and then directly (no device library: the ideviceinstaller
#               stand-in prints the very same answer), for the ratio of the two
#     doubling  a few hundred bytes of arrays each holding the next twice, 23 levels deep
#     full      no device library: the legacy ideviceinstaller lists 5,000 apps with every attribute
# The folder must hold tezmar-invoke and the stand-ins (fakes/), i.e. a Release build configured
# with -DTEZMAR_TESTS=ON.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(amp apps)
udid=00008030-001A2B3C4D5E6F70

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools/x86_64/bin"

for case in "${cases[@]}"; do
    rm -f "$work/tools/x86_64/bin/"*
    case $case in
        amp) python3 "$here/app_answers.py" amp 800000 >"$work/answer" ;;
        apps) python3 "$here/app_answers.py" apps 5000 >"$work/answer" ;;
        doubling) python3 "$here/app_answers.py" doubling 23 >"$work/answer" ;;
        dicts) python3 "$here/app_answers.py" dicts 5000 >"$work/answer" ;;
        full) python3 "$here/app_answers.py" full 5000 >"$work/answer" ;;
        *) echo "unknown case $case" >&2; exit 64 ;;
    esac
    if [ "$case" = full ]; then
        ln -s "$build/fakes/ideviceinstaller" "$work/tools/x86_64/bin/ideviceinstaller"
    else
        ln -s "$build/fakes/libimobiledevice/full/libimobiledevice-1.0.so" "$work/tools/x86_64/bin/libimobiledevice-1.0.so"
        ln -s /usr/lib/x86_64-linux-gnu/libplist-2.0.so.3 "$work/tools/x86_64/bin/libplist-2.0.so"
        ln -s "$build/fakes/ideviceinstaller" "$work/tools/x86_64/bin/ideviceinstaller"
    fi
    cat >"$work/phones.json" <<EOF
{"phones": {"$udid": {"appsFile": "$work/answer"}}}
EOF
    cat >"$work/tools.json" <<EOF
{"ideviceinstaller": {"syntax": "legacy", "phones": {"$udid": {"list": {"phoneAnswerFile": "$work/answer"}}}}}
EOF
    export TEZMAR_FAKE_IMOBILEDEVICE="$work/phones.json" TEZMAR_FAKE_SCENARIO="$work/tools.json"
    echo "== $case: answer of $(stat -c %s "$work/answer") bytes"
    /usr/bin/time -f "list_apps: %e s (CPU %U s user, %S s system), peak %M KiB" "$build/tezmar-invoke" --tools "$work" list_apps "{\"udid\":\"$udid\"}" \
        >"$work/out" 2>"$work/err" &
    # The driver's own high-water mark, apart from its children's, read until it ends.
    driver=$(pgrep -P $! -x tezmar-invoke || true)
    while [ -z "$driver" ] && kill -0 $! 2>/dev/null; do driver=$(pgrep -P $! -x tezmar-invoke || true); done
    own=0
    while [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; do
        mark=$(awk '/^VmHWM/ {print $2}' "/proc/$driver/status" 2>/dev/null || true)
        [ -n "$mark" ] && own=$mark
        sleep 0.01
    done
    wait $! || true
    tail -n 1 "$work/err"
    if [ "$own" = 0 ]; then echo "the driver alone: ended before it was looked at"; else echo "the driver alone: peak ${own} KiB"; fi
    head -c 160 "$work/out"; echo
    # Alone, the child has no bound of its own: the runner of list_apps holds it.
    if [ "$case" = amp ] || [ "$case" = apps ] || [ "$case" = dicts ]; then
        TEZMAR_TEST_TOOLS_BASE="$work" /usr/bin/time -f "child alone: %e s (CPU %U s user, %S s system), peak %M KiB, status %x" \
            "$build/fakes/quindal_child" --read-apps "$udid" 2>&1 >/dev/null | tail -n 1 || true
    fi
    if [ "$case" = dicts ]; then
        rm -f "$work/tools/x86_64/bin/"*
        ln -s "$build/fakes/ideviceinstaller" "$work/tools/x86_64/bin/ideviceinstaller"
        cat >"$work/tools.json" <<EOF
{"ideviceinstaller": {"syntax": "legacy", "phones": {"$udid": {"list": {"stdoutFile": "$work/answer"}}}}}
EOF
        /usr/bin/time -f "read directly: %e s (CPU %U s user, %S s system), peak %M KiB" "$build/tezmar-invoke" --tools "$work" list_apps \
            "{\"udid\":\"$udid\"}" 2>&1 >"$work/out" | tail -n 1
        head -c 160 "$work/out"; echo
    fi
done
