#!/bin/bash
# Builds every benchmark in one Release tree and runs them one after another, each under its own
# heading. The tree also holds the test stand-ins and the window test application some of them
# drive, and the test binary the journal's crash rounds run in.
#     bench/run_all.sh [build folder, default build/bench]
# Long ones: journal_bench generates 100,000 runs (about 0.5 GB and a SQLite copy) on its first run
# and keeps them under /tmp; package_verify_bench writes a package of about 1 GiB;
# download_monitor_bench downloads for 60 s; journal_crash runs 1,000 rounds (ROUNDS=… for fewer).
# Needs xvfb-run, dbus-run-session and xdotool for the window benches, as the window tests do.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$source_dir/build/bench}" && cd "${1:-$source_dir/build/bench}" && pwd)
generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi

bash "$source_dir/scripts/setup"
# The executables embed the built page, as `make build-release` does.
(cd "$source_dir/frontend" && npm run build)
cmake -S "$source_dir" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DTEZMAR_BENCH=ON -DTEZMAR_TESTS=ON
cmake --build "$build" -j "$(nproc)"

failed=()
run() {
    local name=$1
    shift
    printf '\n===== %s =====\n' "$name"
    if ! (cd "$source_dir" && "$@"); then failed+=("$name"); fi
}

b=$build/bench
run journal_bench "$b/journal_bench"
run json_bench "$b/json_bench"
run library_bench "$b/bench_library"
run app_list_bench "$b/bench_app_list"
run read_apps_child bash bench/read_apps_child.sh "$build" amp apps doubling full
run catalog_bench "$b/catalog_bench"
run sync_bench "$b/sync_bench" "$build/fakes/catalog_service"
run package_verify_bench "$b/package_verify_bench"
run download_monitor_bench "$b/download_monitor_bench" "$build/fakes/ipatool"
run polled_round_trip dbus-run-session -- xvfb-run -a "$b/polled_round_trip"
run ipc_round_trip "$source_dir/bench/ipc_round_trip.sh" "$build"
run start_up "$source_dir/bench/start_up.sh" "$build"
run idle_cpu "$source_dir/bench/idle_cpu.sh" "$build"
run library_page "$source_dir/bench/library_page.sh" "$build"
run journal_crash "$source_dir/bench/journal_crash.sh" "$build"
# The page's own benches: Vitest's, and the first draw of a long transfer list in Chromium.
run frontend_bench bash -c 'cd frontend && npm run bench'
run first_draw bash -c 'cd frontend && npm run bench:browser'

if ((${#failed[@]})); then
    printf '\nfailed: %s\n' "${failed[*]}" >&2
    exit 1
fi
