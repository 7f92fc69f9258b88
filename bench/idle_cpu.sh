#!/bin/bash
# The program's CPU while nothing happens, screen by screen: the release window test application
# (the real desktop start-up; bench/idle_cpu.js in its page brings it to the screen through the
# page's own controls) under a virtual X display, over the stand-in phones and App Store tool of
# the tests. For each screen it waits until the page reports the screen, gives the window the
# keyboard as a person looking at it would, lets the page settle, then reads the CPU time of every
# thread of the web process and of the main process (/proc/PID/task/*/schedstat, in ns) over the
# measuring time, in a few windows to show how it is spread. WebKit does work of its own at a
# steady rhythm on any page, about every 30 s in the web process (tens of ms, a window gets it or
# not) and in the main process's memory pressure monitor, so the figures are the CPU over the whole
# time, long enough to hold several of each. Every figure is printed beside the settings page's
# and beside a bare GTK 3 + WebKitGTK window of the same size (bench/bare_webview). A thread that
# ends while measured takes its time with it; the clock ticks of /proc/PID/stat, which keep it,
# are printed beside. Run from the source tree:
#     bench/idle_cpu.sh [build folder, default build/release]
# The folder must hold quindal-window-test, the stand-ins (fakes/) and bench/bare_webview, i.e. a
# Release build configured with -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON.
# Environment: IDLE_SECONDS (one measuring window, default 15), IDLE_WINDOWS (windows per screen,
# default 6), IDLE_SETTLE (seconds between the screen and the measurement, default 20: the
# decorative loops' quiet time and then some),
# IDLE_SCREENS (default "welcome welcome_no_tool no_service phones applist run journal install
# run_ended journal_ended library settings settings_no_tool": "no_service" is the welcome under the
# notice that the phones' connection service does not answer (its address names no socket); "run"
# is a transfer whose download stands still and "journal" the journal with it live behind;
# "install" is a transfer whose first app stays in its install step, a spinner and a bar of
# unknown progress running; the "_ended" pair are the same screens after a transfer that ran to its
# end; "run", "journal" and "install" are marked "in flight": a transfer under way checks
# its download or installation and asks for its progress at a fixed rhythm, so those are not
# screens where nothing happens; a screen ending in "_no_tool" is its screen's page and phones in a
# program started without the App Store tool, as a new user starts it),
# IDLE_APP (another window test application to measure, e.g. a copy of an older build),
# IDLE_THREADS=1 (print, per screen, the CPU time of every thread of both processes that used
# more than 0.1 ms while measured: which part of WebKit or of the program the ticks went to),
# IDLE_ASK="<command> <milliseconds>" (the page on every screen and the bare window ask that
# command, without arguments, every so often from their start, bench/idle_ask.js: one
# question's cost on a quiet page, and whether a bare window pays it alike),
# IDLE_STILL=1 (every animation of the page paused once the screen is reached: the screen's cost
# without its loops, to tell theirs),
# IDLE_STYLE="<CSS rules>" (added to the page once the screen is reached: what one part costs,
# e.g. IDLE_STYLE='.qd-spin { animation: none }' measures the install screen without its spinner),
# IDLE_SHOT=<folder> (four screenshots of each screen, one after another, before it is measured:
# <screen>-1.png to -4.png, what the window showed and whether its indicators moved),
# IDLE_BARE=0 (the bare window left out: a shorter run when only screens are compared),
# and any WEBKIT_* variable is passed on as set.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
app=${IDLE_APP:-$build/quindal-window-test}
bare=$build/bench/bare_webview
seconds=${IDLE_SECONDS:-15}
windows=${IDLE_WINDOWS:-6}
settle=${IDLE_SETTLE:-20}
screens=${IDLE_SCREENS:-welcome welcome_no_tool no_service phones applist run journal install run_ended journal_ended library settings settings_no_tool}
# shellcheck source=bench/window_stand_ins.sh
source "$here/window_stand_ins.sh"
require_built "$app" "$bare" "$build/fakes/ipatool" "$build/fakes/lookup_service" \
    "$build/fakes/libimobiledevice/full/libimobiledevice-1.0.so"

window_bench_start IDLE_INNER "$@"

set_up_stand_ins "$app" "$build"
# The same program without the App Store tool beside it (none is on PATH here either).
cp -a "$work/app" "$work/app_no_tool"
rm "$work/app_no_tool/tools/x86_64/bin/ipatool"

# A screen without the App Store tool has the phones of the screen it shows.
phones_for() {
    case ${1%_no_tool} in
        welcome | no_service) echo 0 ;;
        phones) echo 1 ;;
        *) echo 2 ;;
    esac
}

# The page script that asks as IDLE_ASK says (nothing when it is not set).
ask_script() {
    [ -n "${IDLE_ASK:-}" ] || return 0
    local command every
    read -r command every <<< "$IDLE_ASK"
    printf 'window.__IDLE_ASK__ = {command: "%s", everyMs: %d};\n' "$command" "$every"
    cat "$here/idle_ask.js"
}

# Every thread of the processes given: "<task path> <name> <CPU ns>".
thread_times() {
    local pid task
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            { echo "$task $(tr ' ' _ < "$task/comm") $(cut -d' ' -f1 "$task/schedstat")"; } 2> /dev/null || true
        done
    done
}

# The threads' CPU between two thread_times lists, in ms, most first; a thread gone before the
# second list is left out.
thread_diff() {
    awk 'NR == FNR { if (NF == 3) before[$1] = $3; next }
         NF == 3 { used = ($3 - before[$1]) / 1e6; if (used > 0.1) printf "%9.1f ms  %s %s\n", used, $2, $1 }' "$1" "$2" |
        sort -rn
}

ticks() { # utime + stime of a process, in clock ticks
    awk '{ print $14 + $15 }' "/proc/$1/stat" 2> /dev/null || echo 0
}

# The web process of a main process: its WebKitWebProcess child.
web_of() {
    local pid
    for pid in $(pgrep -P "$1" -f WebKitWebProcess); do echo "$pid"; return; done
}

# The CPU of each process between two thread_times lists, in ms: "<pid> <ms> <ms less WebKit's
# memory pressure monitor>". A thread new in the second list counts whole; one gone from it is
# left out. The monitor is a thread of WebKit's in the main process that reads the system's memory
# figures, more often the fuller the system's memory is: most of a resting main process's CPU,
# the same on every screen and in the bare window, and it follows what else the machine is doing.
process_ms() {
    awk 'NR == FNR { if (NF == 3) before[$1] = $3; next }
         NF == 3 { split($1, path, "/"); ms = ($3 - ($1 in before ? before[$1] : 0)) / 1e6
                   used[path[3]] += ms; if ($2 != "PressureMonitor") own[path[3]] += ms }
         END { for (pid in used) printf "%s %.1f %.1f\n", pid, used[pid], own[pid] }' "$1" "$2"
}

# "<web ms> <main ms> <main ms less the monitor>" from process_ms's lines.
web_and_main() { awk -v web="$1" -v main="$2" '$1 == web { w = $2 } $1 == main { m = $2; o = $3 } END { print w + 0, m + 0, o + 0 }'; }

# Measures one running program: "<web ms> <main ms> <main ms less the monitor> <web ticks>
# <main ticks>" over the whole measuring time.
measure() {
    local main=$1 web web0 main0 i
    web=$(web_of "$main")
    [ -n "$web" ] || { echo "no web process" >&2; return 1; }
    web0=$(ticks "$web"); main0=$(ticks "$main")
    thread_times "$web" "$main" > "$work/threads.0"
    cp "$work/threads.0" "$work/threads.start"
    : > "$work/windows"
    for i in $(seq 1 "$windows"); do
        sleep "$seconds"
        thread_times "$web" "$main" > "$work/threads.1"
        process_ms "$work/threads.0" "$work/threads.1" |
            web_and_main "$web" "$main" >> "$work/windows"
        mv "$work/threads.1" "$work/threads.0"
    done
    local used whole
    used="$(($(ticks "$web") - web0)) $(($(ticks "$main") - main0))"
    whole=$(process_ms "$work/threads.start" "$work/threads.0" |
        web_and_main "$web" "$main")
    echo "$screen windows of ${seconds} s (web ms, main ms, main ms less the monitor): $(tr '\n' ';' < "$work/windows")" >&2
    # Before the figures: the caller ends the program once it has read them.
    if [ -n "${IDLE_THREADS:-}" ]; then
        echo "threads of $screen over the whole time (web process $web, main process $main):" >&2
        thread_diff "$work/threads.start" "$work/threads.0" >&2
    fi
    echo "$whole $used"
}

measuring=$((seconds * windows))
declare -A web_ms main_ms own_ms web_ticks main_ticks notes
for screen in $screens; do
    dir=$work/$screen
    mkdir -p "$dir/home"
    case $screen in *_ended) downloads=finish ;; install) downloads=install ;; *) downloads=stall ;; esac
    write_scenarios "$(phones_for "$screen")" "$dir" "$downloads"
    page=${screen%_no_tool}
    folder=app
    [ "$page" = "$screen" ] || folder=app_no_tool
    { printf 'window.__IDLE__ = {screen: "%s", page: "%s", still: %s, style: %s, countAfterMs: %d, reportAfterMs: %d};\n' "$screen" "$page" "$([ -n "${IDLE_STILL:-}" ] && echo true || echo false)" "$(python3 -c 'import json, os; print(json.dumps(os.environ.get("IDLE_STYLE", "")))')" $((settle * 1000)) $(((settle + measuring - 1) * 1000)); cat "$here/idle_cpu.js"; ask_script; } > "$dir/script.js"
    service=()
    [ "$page" != no_service ] || service=(USBMUXD_SOCKET_ADDRESS="UNIX:$dir/no-service")
    stand_in_env "$dir" "${service[@]}" TEZMAR_WINDOW_EXTRA_SCRIPT="$dir/script.js" "$work/$folder/$(basename "$app")" > "$dir/out" 2> "$dir/err" &
    main=$!
    echo $main > "$work/app.pid"
    focus_window
    ready=""
    for _ in $(seq 1 600); do
        if grep -q '"idle":{[^}]*"failed"' "$dir/out" 2> /dev/null; then break; fi
        if grep -q '"ready":true' "$dir/out" 2> /dev/null; then ready=1; break; fi
        kill -0 "$main" 2> /dev/null || break
        sleep 0.2
    done
    if [ -z "$ready" ]; then
        echo "$screen: the page never reached the screen:" >&2
        grep -m1 '"failed"' "$dir/out" >&2 || tail -5 "$dir/err" >&2
        kill -TERM "$main" 2> /dev/null || true; wait "$main" 2> /dev/null || true
        continue
    fi
    focus_window
    sleep "$settle"
    if [ -n "${IDLE_SHOT:-}" ]; then
        for shot in 1 2 3 4; do import -window root "$IDLE_SHOT/$screen-$shot.png"; done
    fi
    read -r w m o wt mt < <(measure "$main")
    web_ms[$screen]=$w; main_ms[$screen]=$m; own_ms[$screen]=$o; web_ticks[$screen]=$wt; main_ticks[$screen]=$mt
    echo "$screen: web $w ms main $m ms ($o less the monitor), ticks $wt / $mt" >&2
    sleep 2
    notes[$screen]=$(grep -o '"focus":[a-z]*\|"motion":"[a-z]*"\|"sent":{[^}]*}' "$dir/out" | tail -3 | tr '\n' ' ' || true)
    kill -TERM "$main" 2> /dev/null || true
    wait "$main" 2> /dev/null || true
done

# The bare window, measured the same way, asking as the pages did.
bare_web=0 bare_main=0 bare_own=0 bare_web_ticks=0 bare_main_ticks=0
if [ "${IDLE_BARE:-1}" != 0 ]; then
    screen=bare
    bare_args=()
    if [ -n "${IDLE_ASK:-}" ]; then
        ask_script > "$work/bare_ask.js"
        bare_args=(--script "$work/bare_ask.js")
    fi
    "$bare" "${bare_args[@]}" > "$work/bare.out" 2>&1 &
    bare_pid=$!
    echo $bare_pid > "$work/bare.pid"
    focus_window
    # Its start is not reported: the settle time runs from the start, with a few seconds more.
    sleep $((settle + 5))
    read -r bare_web bare_main bare_own bare_web_ticks bare_main_ticks < <(measure "$bare_pid")
    kill -TERM "$bare_pid" 2> /dev/null || true
    wait "$bare_pid" 2> /dev/null || true
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo "idle CPU over ${measuring} s after ${settle} s on the screen, ms of CPU (and clock ticks of 1/$(getconf CLK_TCK) s);"
echo "main-pm: the main process less WebKit's memory pressure monitor; ratios to the settings page and the bare window"
echo "load $(cut -d' ' -f1-3 /proc/loadavg); WEBKIT: $(env | grep '^WEBKIT_' | tr '\n' ' ')${IDLE_STILL:+; every animation paused}"
row() { printf '%-14s %7s %7s %7s %8s %8s %8s %8s %8s %8s %7s  %s\n' "$@"; }
row screen web main main-pm web/sett web/bare main/sett main/bare pm/sett pm/bare ticks "page at the end"
s_web=${web_ms[settings]:-0}; s_main=${main_ms[settings]:-0}; s_own=${own_ms[settings]:-0}
for screen in $screens; do
    [ -n "${web_ms[$screen]:-}" ] || { printf '%-14s %s\n' "$screen" "not reached"; continue; }
    label=$screen
    case $screen in run | journal | install) label="$screen*" ;; esac
    row "$label" "${web_ms[$screen]}" "${main_ms[$screen]}" "${own_ms[$screen]}" \
        "$(ratio "${web_ms[$screen]}" "$s_web")" "$(ratio "${web_ms[$screen]}" "$bare_web")" \
        "$(ratio "${main_ms[$screen]}" "$s_main")" "$(ratio "${main_ms[$screen]}" "$bare_main")" \
        "$(ratio "${own_ms[$screen]}" "$s_own")" "$(ratio "${own_ms[$screen]}" "$bare_own")" \
        "${web_ticks[$screen]}/${main_ticks[$screen]}" "${notes[$screen]:-}"
done
[ "${IDLE_BARE:-1}" = 0 ] || row bare "$bare_web" "$bare_main" "$bare_own" "" "" "" "" "" "" "$bare_web_ticks/$bare_main_ticks"
echo "* a transfer in flight: its download or installation is checked and its progress asked for at a fixed rhythm"
