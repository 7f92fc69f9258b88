#!/bin/bash
# Times command round trips from the page under a virtual X display: 1,000 sequential calls of each
# kind (see ipc_round_trip.js) in the window test application, whose page is the shipped page on
# its welcome screen (no phone) with the window holding the keyboard, as a person looking at it;
# then the same script in a bare GTK 3 + WebKitGTK window serving the same two schemes
# (bench/bare_webview), whose every call is answered at once on its main thread. Each kind is
# printed per call and as a ratio to the bare window's call ("bare_webview"), and the product's
# async call (keyboard_layout) also to its own fastest call, the unknown command; the rows without
# "animated:" are timed with the page at rest, those with it while its loops draw, and those with
# "after a pause:" are the first calls after a quiet spell, as a click meets them (see
# ipc_round_trip.js). Run from the source tree:
#     bench/ipc_round_trip.sh [build folder, default build/release] [pairs, default 1]
# With more than one pair the two programs alternate and the ratios are given as min/median/max.
# The folder must hold quindal-window-test, the stand-ins (fakes/) and bench/bare_webview (a
# Release build with -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON). Needs xvfb-run, dbus-run-session and
# xdotool, as the window tests do. ROUND_TRIP_BARE_ARGS adds arguments to the bare window (e.g.
# "--root frontend/dist --bootstrap cpu" to serve it the program's page as the program starts it,
# "--answers program" to answer as the program answers its unknown command: see bench/bare_webview.cpp).
# The program that runs first in a pair changes from pair to pair. ROUND_TRIP_CPUS (a taskset list)
# keeps both programs and their web processes on the same CPUs. With one CPU ("6") a call's four
# threads take turns on it, and the figure is the work per call alone, without what waking a thread
# on another, idle CPU costs, which on a quiet machine weighs on the program more than on the bare
# window.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
pairs=${2:-1}
app=${ROUND_TRIP_APP:-$build/quindal-window-test}
bare=$build/bench/bare_webview
# shellcheck source=bench/window_stand_ins.sh
source "$here/window_stand_ins.sh"
require_built "$app" "$bare" "$build/fakes/lookup_service"

window_bench_start ROUND_TRIP_INNER "$@"

set_up_stand_ins "$app" "$build"

# Runs one program until its page reports; prints the report.
run_one() {
    local name=$1 dir=$work/$1-$2
    shift 2
    mkdir -p "$dir"
    write_scenarios 0 "$dir"
    stand_in_env "$dir" ${ROUND_TRIP_CPUS:+taskset -c "$ROUND_TRIP_CPUS"} "$@" > "$dir/out" 2> "$dir/err" &
    local pid=$!
    echo "$pid" > "$work/run.pid"
    focus_window
    local result=""
    for _ in $(seq 1 600); do
        if result=$(grep -m1 '^probe {"bench"' "$dir/out"); then break; fi
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.5
    done
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    if [ -z "$result" ]; then
        echo "$name: the page never reported; its standard error:" >&2
        tail -20 "$dir/err" >&2
        exit 1
    fi
    echo "${result#probe }"
}

reports=()
for pair in $(seq 1 "$pairs"); do
    # Alternating which one goes first, so that neither always starts right after the other's exit.
    if [ $((pair % 2)) -eq 0 ]; then
        # shellcheck disable=SC2086 # the extra arguments are words on purpose
        reference=$(run_one bare "$pair" "$bare" --script "$here/ipc_round_trip.js" ${ROUND_TRIP_BARE_ARGS:-})
    fi
    product=$(run_one product "$pair" env TEZMAR_WINDOW_EXTRA_SCRIPT="$here/ipc_round_trip.js" "$work/app/$(basename "$app")")
    if [ $((pair % 2)) -eq 1 ]; then
        # shellcheck disable=SC2086
        reference=$(run_one bare "$pair" "$bare" --script "$here/ipc_round_trip.js" ${ROUND_TRIP_BARE_ARGS:-})
    fi
    echo "product $product"
    echo "bare_webview $reference"
    reports+=("$product" "$reference")
done

# Ratios per pair, then min/median/max over the pairs.
python3 - "${reports[@]}" <<'EOF'
import json, statistics, sys
reports = [json.loads(r)["bench"] for r in sys.argv[1:]]
rows = {}
for product, bare in zip(reports[0::2], reports[1::2]):
    ref = bare["ms_per_call_median_of_rounds"]["bare"]
    for kind, ms in product["ms_per_call_median_of_rounds"].items():
        rows.setdefault(kind + " / bare_webview", []).append(ms / ref)
    own = product["ms_per_call_median_of_rounds"]
    rows.setdefault("async / own unknown command", []).append(own["async"] / own["bare"])
    drawing = product["animated"]["ms_per_call_median_of_rounds"]
    rows.setdefault("animated: bare / bare_webview", []).append(drawing["bare"] / ref)
    rows.setdefault("animated: async / own unknown", []).append(drawing["async"] / drawing["bare"])
    paused, paused_ref = product["after_pause"], bare["after_pause"]["bare"]
    rows.setdefault("after a pause: bare / bare_webview", []).append(paused["bare"] / paused_ref)
    rows.setdefault("after a pause: async / bare_webview", []).append(paused["async"] / paused_ref)
    rows.setdefault("after a pause: async / own unknown", []).append(paused["async"] / paused["bare"])
    rows.setdefault("bare_webview call (ms)", []).append(ref)
    rows.setdefault("product unknown command (ms)", []).append(own["bare"])
    rows.setdefault("animated: unknown command (ms)", []).append(drawing["bare"])
    rows.setdefault("after a pause: bare_webview (ms)", []).append(paused_ref)
    rows.setdefault("after a pause: unknown (ms)", []).append(paused["bare"])
    rows.setdefault("page motion, animated pass", []).append(product.get("animated_motion", "?"))
    rows.setdefault("page motion, rest pass", []).append(product.get("motion", "?"))
print("load", open("/proc/loadavg").read().split()[:3])
for name, values in rows.items():
    if isinstance(values[0], str):
        print(f"{name:32} {' '.join(values)}")
    else:
        print(f"{name:32} min {min(values):.3f}  median {statistics.median(values):.3f}  max {max(values):.3f}")
EOF
