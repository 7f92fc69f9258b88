#!/bin/bash
# Window starts with the app list shown, counted for a web process that dies: the window test
# application over the stand-in phones (as bench/idle_cpu.sh) is started again and again; each
# start must reach the app list, and five seconds later its web process must still be there and
# the page must still answer. Run from the source tree, under the policy to try (WEBKIT_* variables
# are passed on):
#     bench/web_process_starts.sh [build folder, default build/release] [starts, default 20]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
starts=${2:-20}
app=${STARTS_APP:-$build/quindal-window-test}
# shellcheck source=bench/window_stand_ins.sh
source "$here/window_stand_ins.sh"
require_built "$app" "$build/fakes/lookup_service"

window_bench_start STARTS_INNER "$@"

set_up_stand_ins "$app" "$build"

alive=0 dead=0 unreached=0
for n in $(seq 1 "$starts"); do
    dir=$work/start-$n
    mkdir -p "$dir"
    write_scenarios 2 "$dir"
    { echo 'window.__IDLE__ = {screen: "applist", reportAfterMs: 5000};'; cat "$here/idle_cpu.js"; } > "$dir/script.js"
    stand_in_env "$dir" TEZMAR_WINDOW_EXTRA_SCRIPT="$dir/script.js" "$work/app/$(basename "$app")" > "$dir/out" 2> "$dir/err" &
    main=$!
    echo "$main" > "$work/app.pid"
    web=""
    outcome=unreached
    for _ in $(seq 1 600); do
        [ -n "$web" ] || web=$(pgrep -P "$main" -f WebKitWebProcess | head -1 || true)
        if grep -q '"motion"' "$dir/out" 2> /dev/null; then outcome=alive; break; fi
        if grep -q '"ready":true' "$dir/out" 2> /dev/null && [ -n "$web" ] && ! kill -0 "$web" 2> /dev/null; then
            outcome=dead; break
        fi
        kill -0 "$main" 2> /dev/null || break
        sleep 0.2
    done
    if [ "$outcome" = alive ] && [ -n "$web" ] && ! kill -0 "$web" 2> /dev/null; then outcome=dead; fi
    case $outcome in
        alive) alive=$((alive + 1)) ;;
        dead) dead=$((dead + 1)); echo "start $n: the web process died after the app list" >&2 ;;
        *) unreached=$((unreached + 1)); echo "start $n: the app list never showed" >&2 ;;
    esac
    kill -TERM "$main" 2> /dev/null || true
    wait "$main" 2> /dev/null || true
done
echo "starts $starts: alive $alive, web process dead $dead, app list never shown $unreached; WEBKIT: $(env | grep '^WEBKIT_' | tr '\n' ' ')"
