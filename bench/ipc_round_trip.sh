#!/bin/bash
# Times command round trips from the page of the window test application under a virtual X
# display: 1,000 sequential calls of each kind (see ipc_round_trip.js), reported per call and as
# ratios to a bare custom-scheme fetch. Run from the source tree:
#     bench/ipc_round_trip.sh [build folder, default build/release]
# The folder must hold quindal-window-test (built with -DTEZMAR_TESTS=ON; a Release build gives
# the real figures). Needs xvfb-run and dbus-run-session, as the window tests do.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
app=$build/quindal-window-test
[ -x "$app" ] || { echo "no $app: build the target tezmar_window_app first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# The application is started by a small shell that leaves its process id behind, so that it alone
# is asked to close (SIGTERM closes the window as the user would).
run_app='"$0" > "$1/out" 2> "$1/err" & echo $! > "$1/pid"; wait $!'
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state NO_AT_BRIDGE=1 \
TEZMAR_WINDOW_EXTRA_SCRIPT=$here/ipc_round_trip.js \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash -c "$run_app" "$app" "$work" 2> /dev/null &
runner=$!

result=""
for _ in $(seq 1 600); do
    if [ -f "$work/out" ] && result=$(grep -m1 '^probe {"bench"' "$work/out"); then break; fi
    if ! kill -0 "$runner" 2> /dev/null; then break; fi
    sleep 0.5
done
if [ -f "$work/pid" ]; then kill -TERM "$(cat "$work/pid")" 2> /dev/null || true; fi
wait "$runner" || true

if [ -z "$result" ]; then
    echo "the page never reported; its standard error:" >&2
    cat "$work/err" >&2
    exit 1
fi
echo "${result#probe }"
