#!/bin/bash
# The library page at scale: the release window test application (the real desktop start-up) over
# libraries of N saved apps, each app with a distinct 120×120 PNG icon kept as a data address, as
# the library file keeps it (about 18 KB of the file an app). For each N, in a fresh process and
# home, pinned with taskset to two cores (LIBRARY_PAGE_CPUS, default "0,1"; the web process
# inherits them), bench/library_page.js walks the page and bench/library_page.py sends its clicks
# and keys through the X server (xdotool), as a person's come:
#   settings                 a click on «Настройки» from the start screen, until its frame
#   library_first            a click on «Библиотека», until the frame that shows the grid
#   settings_after_library   back to «Настройки»
#   library_warm             «Библиотека» again: a later visit
#   key_п, key_пл, key_пла   the keys of a search that narrows, each until the frame that shows its
#                            cards (the first card told apart: every key changes it)
#   backspace_пл … _empty    Backspace back to the empty query, each until its cards show
#   group_work, group_all    the group «Работа» chosen in the group menu (a third of the apps), then
#                            «Все группы»
# For each step: the time from the input sent to the first task after the frame that shows its
# result (wall clock of the bench and of the page), the longest stretch from the step's start until
# a second after that frame in which the window's main thread could not run a 2 ms GLib timer of
# default priority, the priority of the window's input (the test application's bench_main_stalls:
# while it cannot run, the window takes no input and draws nothing), and the web process's CPU over
# the same time. After the last step and two seconds more, the web process's Pss and its peak
# resident size. Then the figures against the goals, each beside its reference from the same run:
# the first visit at the largest N against the smallest, the later visit against the settings page,
# the longest busy stretch of the main thread at the largest N, Backspace to the empty query and
# «Все группы» at 2,000 against the narrowing keys, and the web process's memory against the
# reference program's when one is given.
# Run from the source tree:
#     bench/library_page.sh [build folder, default build/release] [runs, default 3] [sizes, default "250 2000 5000"]
# The folder must hold quindal-window-test and the stand-ins (fakes/): a Release build configured
# with -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON. LIBRARY_PAGE_REFERENCE=<another quindal-window-test>
# (e.g. a copy of an older build's) runs that program too, alternating with this one, and prints its
# figures beside; LIBRARY_PAGE_REFERENCE_SIZES="5000" runs it at those sizes only (an older build's
# visit at 5,000 takes minutes). Needs xvfb-run, dbus-run-session, xdotool and taskset.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
sizes=${3:-250 2000 5000}
app=$build/quindal-window-test
# shellcheck source=bench/window_stand_ins.sh
source "$here/window_stand_ins.sh"
require_built "$app" "$build/fakes/lookup_service" "$build/fakes/libimobiledevice/full/libimobiledevice-1.0.so"

window_bench_start LIBRARY_PAGE_INNER "$@"

set_up_stand_ins "$app" "$build"
programs=app
if [ -n "${LIBRARY_PAGE_REFERENCE:-}" ]; then
    cp -a "$work/app" "$work/reference"
    cp "$LIBRARY_PAGE_REFERENCE" "$work/reference/quindal-window-test"
    programs=app:reference
fi
python3 "$here/library_page.py" "$here" "$work" "$programs" "$runs" "$sizes"
