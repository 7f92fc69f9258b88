#!/bin/bash
# The first reading of an app list in a fresh process, in two builds side by side (the current code
# and a reference commit, each a Release tree made with -DTEZMAR_BENCH=ON) and libplist's: the
# program's reading (parse_app_list), its reader alone (plist::read_in_place) and libplist's
# plist_from_xml/plist_from_bin, one call a process (first_reading.cpp).
#     bench/first_reading.sh <current build> <reference build> [runs, default 15]
# Environment: COUNTS (apps a list, default "300 3000"), SHAPES (default "ten full_data
# full_dict"), CPU (the core every run is pinned to, default the last one), IR=1 (callgrind's count
# of instructions besides, one run a figure: slow).
# Both builds write the lists and must write the same bytes. Each run of a list starts the five
# processes (program and reader of each build, libplist) in an order turned by one each run, so
# that neither build always goes first while the machine's load drifts. Prints the medians with
# min and max of the wall time of the call, the median peak memory growth, the thread's CPU time
# and, with IR=1, the call's instructions counted by callgrind, which the machine's load does not
# move; the raw lines stay in the results folder it names.
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 <current build> <reference build> [runs]" >&2
    exit 2
fi
current=$(cd "$1" && pwd)
reference=$(cd "$2" && pwd)
runs=${3:-15}
counts=${COUNTS:-300 3000}
shapes=${SHAPES:-ten full_data full_dict}
cpu=${CPU:-$(($(nproc) - 1))}

revision() {
    local source
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
    local dirty=""
    if [[ -n $(git -C "$source" status --porcelain --untracked-files=no -- src) ]]; then dirty="+src changes"; fi
    echo "$(git -C "$source" rev-parse --short HEAD)$dirty, src of $(git -C "$source" log -1 --format=%h -- src) ($source)"
}

results=$(mktemp -d /tmp/first_reading.XXXXXX)
cur_bin=$current/bench/first_reading
ref_bin=$reference/bench/first_reading
# shellcheck disable=SC2086 # the counts are words
"$cur_bin" write "$results/lists" $counts
# shellcheck disable=SC2086
"$ref_bin" write "$results/lists.ref" $counts
for list in "$results"/lists/*; do
    if ! cmp -s "$list" "$results/lists.ref/${list##*/}"; then
        echo "the two builds write different lists: ${list##*/}" >&2
        exit 1
    fi
done

{
    echo "current:   $(revision "$current")"
    echo "reference: $(revision "$reference")"
    echo "libplist:  $(pkg-config --modversion libplist-2.0 2>/dev/null || echo '?') (run from the current build)"
    echo "runs: $runs a figure, pinned to CPU $cpu; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/header"

runners=("current program" "reference program" "current reader" "reference reader" "libplist libplist")
raw=$results/raw
: > "$raw"
for count in $counts; do
    for shape in $shapes; do
        for form in xml bin; do
            list=$results/lists/$shape-$count.$form
            for ((run = 0; run < runs; ++run)); do
                for ((k = 0; k < ${#runners[@]}; ++k)); do
                    read -r tree what <<< "${runners[(k + run) % ${#runners[@]}]}"
                    bin=$cur_bin
                    if [[ $tree == reference ]]; then bin=$ref_bin; fi
                    line=$(taskset -c "$cpu" "$bin" "$what" "$list")
                    echo "$tree $what $shape $count $form $line" >> "$raw"
                done
            done
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/header"

# With IR=1, each call once more under callgrind, counting the instructions of the call alone.
ir_file=""
if [[ ${IR:-0} == 1 ]]; then
    ir_file=$results/instructions
    : > "$ir_file"
    for count in $counts; do
        for shape in $shapes; do
            for form in xml bin; do
                for runner in "${runners[@]}"; do
                    read -r tree what <<< "$runner"
                    bin=$cur_bin
                    if [[ $tree == reference ]]; then bin=$ref_bin; fi
                    case $what in
                        program) call='quindal::parse_app_list*' ;;
                        reader) call='quindal::plist::read_in_place*' ;;
                        *) if [[ $form == xml ]]; then call=plist_from_xml; else call=plist_from_bin; fi ;;
                    esac
                    collected=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$call" \
                        "$bin" "$what" "$results/lists/$shape-$count.$form" 2>&1 | sed -n 's/.*Collected : //p')
                    echo "$tree $what $shape $count $form $collected" >> "$ir_file"
                done
            done
        done
    done
fi

python3 - "$raw" "$counts" "$shapes" "$ir_file" << 'EOF'
import statistics, sys
raw, counts, shapes, ir_file = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4]
figures = {}
for line in open(raw):
    tree, what, shape, count, form, *pairs = line.split()
    values = dict(pair.split("=") for pair in pairs)
    figures.setdefault((tree, what, shape, count, form), []).append(values)

def column(key, field):
    return [float(v[field]) for v in figures[key]]

def cell(key):
    ms = column(key, "call_ms")
    return f"{statistics.median(ms):8.2f} ({min(ms):7.2f}–{max(ms):7.2f})"

def median(key, field):
    return statistics.median(column(key, field))

def items(key):
    found = {v["items"] for v in figures[key]}
    return "/".join(sorted(found))

print()
print("wall ms of the one call: median (min–max); peak = median growth of the peak resident size, MiB")
print(f"{'list':<22}{'current program':>28}{'reference program':>28}{'cur/ref':>8}"
      f"{'current reader':>28}{'ref reader':>28}{'libplist':>28}{'cur rd/lp':>10}"
      f"{'peak cur/ref/lp':>18}  items")
for count in counts:
    for shape in shapes:
        for form in ("xml", "bin"):
            k = lambda tree, what: (tree, what, shape, count, form)
            cp, rp = k("current", "program"), k("reference", "program")
            cr, rr, lp = k("current", "reader"), k("reference", "reader"), k("libplist", "libplist")
            ratio_program = median(cp, "call_ms") / median(rp, "call_ms")
            ratio_reader = median(cr, "call_ms") / median(lp, "call_ms")
            peaks = "/".join(f"{median(x, 'peak_kib') / 1024:.1f}" for x in (cp, rp, lp))
            print(f"{shape + ' ' + count + ' ' + form:<22}{cell(cp):>28}{cell(rp):>28}{ratio_program:8.2f}"
                  f"{cell(cr):>28}{cell(rr):>28}{cell(lp):>28}{ratio_reader:10.2f}{peaks:>18}  {items(cp)}")

print()
print("the same, the thread's CPU ms of the call (medians)")
print(f"{'list':<22}{'cur program':>12}{'ref program':>12}{'cur/ref':>8}{'cur reader':>12}{'ref reader':>12}"
      f"{'libplist':>12}{'cur rd/lp':>10}{'ref rd/lp':>10}")
for count in counts:
    for shape in shapes:
        for form in ("xml", "bin"):
            k = lambda tree, what: (tree, what, shape, count, form)
            m = [median(k(t, w), "cpu_ms") for t, w in (("current", "program"), ("reference", "program"),
                 ("current", "reader"), ("reference", "reader"), ("libplist", "libplist"))]
            print(f"{shape + ' ' + count + ' ' + form:<22}{m[0]:12.2f}{m[1]:12.2f}{m[0] / m[1]:8.2f}{m[2]:12.2f}"
                  f"{m[3]:12.2f}{m[4]:12.2f}{m[2] / m[4]:10.2f}{m[3] / m[4]:10.2f}")

if ir_file:
    ir = {}
    for line in open(ir_file):
        tree, what, shape, count, form, value = line.split()
        ir[(tree, what, shape, count, form)] = int(value) / 1e6
    print()
    print("instructions of the call under callgrind, millions (one run each; the load does not move them)")
    print(f"{'list':<22}{'cur program':>12}{'ref program':>12}{'cur/ref':>8}{'cur reader':>12}{'ref reader':>12}"
          f"{'libplist':>12}{'cur rd/lp':>10}")
    for count in counts:
        for shape in shapes:
            for form in ("xml", "bin"):
                m = [ir[(t, w, shape, count, form)] for t, w in (("current", "program"), ("reference", "program"),
                     ("current", "reader"), ("reference", "reader"), ("libplist", "libplist"))]
                print(f"{shape + ' ' + count + ' ' + form:<22}{m[0]:12.1f}{m[1]:12.1f}{m[0] / m[1]:8.2f}{m[2]:12.1f}"
                      f"{m[3]:12.1f}{m[4]:12.1f}{m[2] / m[4]:10.2f}")
EOF
echo "raw figures: $raw"
