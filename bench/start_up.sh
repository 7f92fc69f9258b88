#!/bin/bash
# Start-up against a bare GTK 3 + WebKitGTK program serving the same two schemes
# (bench/bare_webview): from exec to the first command answered, and the memory then. The same
# page script (start_up.js) runs in both once the document is parsed: it sends one command and,
# once answered, reports the time. In the window test application the shipped page has run its
# own script by then, with its fonts, styles and first commands; in the bare program the page is a
# line of text. The window tests' own probe is left out of the page (it calls commands, loads
# icons and sends an event, which the bare program does not). Memory is the proportional set size
# (Pss) of the main and the web process two seconds after the answer (START_UP_SETTLE=SECONDS for
# another wait: a page's start-up garbage is still on its heap at two seconds, and a later reading
# shows what stays); the private part (USS) is printed beside it, since a library page's share of
# the Pss falls as other programs on the machine map the same library. With START_UP_SMAPS=DIR
# each process's mappings at that moment are kept there as <program>-<pair>-<main|web>.smaps, for
# bench/start_up_maps.py to compare.
# A second reference runs in each pair: the same bare program serving the built front end
# (frontend/dist) with its data kept in a folder and the program's start-up script, as the program
# serves it. Against the small page the figure holds what WebKit does for our page too; against
# this one, what the program adds to a window that shows the same page. The two references differ
# in more than the page: WebKit starts its network process when an ephemeral store is made, and
# only at the first load with a data folder, after the view has set up its drawing.
# START_UP_BARE_ARGS adds arguments to the bare program's (--root, --policy, --data-dir: one of the
# program's differences at a time); "{home}" in them is the run's own home folder, fresh for each
# run as the program's is. Run from the source tree:
#     bench/start_up.sh [build folder, default build/release] [pairs, default 5]
# The programs alternate; the ratios are printed per pair and as min/median/max.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
pairs=${2:-5}
app=${START_UP_APP:-$build/quindal-window-test}
bare=$build/bench/bare_webview
# shellcheck source=bench/window_stand_ins.sh
source "$here/window_stand_ins.sh"
dist=$(cd "$here/../frontend" && pwd)/dist
require_built "$app" "$bare" "$build/fakes/lookup_service" "$dist/index.html"

window_bench_start START_UP_INNER "$@"

set_up_stand_ins "$app" "$build"

pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2> /dev/null || echo 0; }
uss_kib() { awk '/^Private_(Clean|Dirty):/ { kib += $2 } END { print kib + 0 }' "/proc/$1/smaps_rollup" 2> /dev/null || echo 0; }

# Starts one program; prints "<us from exec to the answer> <main Pss KiB> <web Pss KiB> <us from exec
# to the navigation's start> <us from exec to the command's sending> <main USS KiB> <web USS KiB>".
run_one() {
    local name=$1-$2
    local dir=$work/$name
    shift 2
    mkdir -p "$dir"
    write_scenarios 0 "$dir"
    local words=() word
    for word in "$@"; do words+=("${word//\{home\}/$dir/home}"); done
    set -- "${words[@]}"
    local started
    started=$(date +%s%N)
    stand_in_env "$dir" "$@" > "$dir/out" 2> "$dir/err" &
    local pid=$! line="" web=""
    echo "$pid" > "$work/run.pid"
    for _ in $(seq 1 1200); do
        if line=$(grep -m1 -o '"answered":[0-9]*' "$dir/out"); then break; fi
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.05
    done
    [ -n "$line" ] || { echo "no answer; standard error:" >&2; tail -20 "$dir/err" >&2; exit 1; }
    sleep "${START_UP_SETTLE:-2}"
    web=$(pgrep -P "$pid" -f WebKitWebProcess | head -1)
    if [ -n "${START_UP_SMAPS:-}" ]; then
        mkdir -p "$START_UP_SMAPS"
        cat "/proc/$pid/smaps" > "$START_UP_SMAPS/$name-main.smaps" 2> /dev/null || true
        cat "/proc/$web/smaps" > "$START_UP_SMAPS/$name-web.smaps" 2> /dev/null || true
    fi
    local origin sent
    origin=$(grep -m1 -o '"origin":[0-9]*' "$dir/out")
    sent=$(grep -m1 -o '"sent":[0-9]*' "$dir/out")
    echo "$(((${line#*:} * 1000000 - started) / 1000)) $(pss_kib "$pid") $(pss_kib "$web")" \
        "$(((${origin#*:} * 1000000 - started) / 1000)) $(((${sent#*:} * 1000000 - started) / 1000))" \
        "$(uss_kib "$pid") $(uss_kib "$web")"
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

results=()
for pair in $(seq 1 "$pairs"); do
    product=$(run_one product "$pair" TEZMAR_WINDOW_PROBE=off TEZMAR_WINDOW_EXTRA_SCRIPT="$here/start_up.js" "$work/app/$(basename "$app")")
    # shellcheck disable=SC2086 # the extra arguments are words
    reference=$(run_one bare "$pair" "$bare" --script "$here/start_up.js" ${START_UP_BARE_ARGS:-})
    page=$(run_one page "$pair" "$bare" --script "$here/start_up.js" --root "$dist" --data-dir "{home}/data" --bootstrap auto)
    echo "pair $pair: product (us, main KiB, web KiB, nav us, sent us, main USS KiB, web USS KiB) $product; bare_webview $reference; bare_webview serving the page $page"
    results+=("$product" "$reference" "$page")
done

python3 - "${results[@]}" <<'EOF'
import statistics, sys
rows = [list(map(int, r.split())) for r in sys.argv[1:]]
pairs = list(zip(rows[0::3], rows[1::3]))
pages = list(zip(rows[0::3], rows[2::3]))
def line(name, values, unit=""):
    print(f"{name:44} min {min(values):8.3f}  median {statistics.median(values):8.3f}  max {max(values):8.3f} {unit}")
# Kept memory of both processes (the row's fields main and web), the product beside a reference.
def memory(title, compared, main, web, reference, product_too=True):
    if product_too:
        line(f"{title} main+web, product", [(p[main] + p[web]) / 1024 for p, _ in compared], "MiB")
    line(f"{title} main+web, {reference}", [(b[main] + b[web]) / 1024 for _, b in compared], "MiB")
    line("  ratio", [(p[main] + p[web]) / (b[main] + b[web]) for p, b in compared])
    line("  main process: product - bare", [(p[main] - b[main]) / 1024 for p, b in compared], "MiB")
    line("  web process: product - bare", [(p[web] - b[web]) / 1024 for p, b in compared], "MiB")
print("load", open("/proc/loadavg").read().split()[:3])
print("against the bare program's small page:")
line("exec -> first answer, product", [p[0] / 1000 for p, _ in pairs], "ms")
line("exec -> first answer, bare", [b[0] / 1000 for _, b in pairs], "ms")
line("  ratio", [p[0] / b[0] for p, b in pairs])
# Where the difference lies: up to the navigation's start (the program's own start and the web
# process's), from there to the page's parsed document (loading and running the page), and the
# first command's round trip.
for name, at in (("  exec -> navigation start", lambda r: r[3]), ("  navigation -> document parsed", lambda r: r[4] - r[3]),
                 ("  first command round trip", lambda r: r[0] - r[4])):
    line(name + ", product", [at(p) / 1000 for p, _ in pairs], "ms")
    line(name + ", bare", [at(b) / 1000 for _, b in pairs], "ms")
memory("memory", pairs, 1, 2, "bare")
memory("private memory (USS)", pairs, 5, 6, "bare")
print("against the bare program serving the page with a data folder:")
line("exec -> first answer, bare serving the page", [b[0] / 1000 for _, b in pages], "ms")
line("  ratio", [p[0] / b[0] for p, b in pages])
line("  exec -> navigation start, bare", [b[3] / 1000 for _, b in pages], "ms")
line("  navigation -> document parsed, bare", [(b[4] - b[3]) / 1000 for _, b in pages], "ms")
memory("memory", pages, 1, 2, "bare serving the page", product_too=False)
EOF
