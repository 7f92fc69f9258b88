#!/usr/bin/env python3
"""Where the start-up memory differs, mapping by mapping: reads the smaps files start_up.sh keeps
(START_UP_SMAPS=DIR) and prints, for the main and the web process, first the difference by kind
of memory (anonymous, heap, JIT code, fonts, library code and data, the program, other files),
then the Pss and the private memory of each mapped file (or kind of anonymous memory) in the
product beside the bare window, largest difference first. The kinds carry their Rss too: a
library page's Pss and private share move with whatever else on the machine maps the same page
(another WebKit program of a parallel run), its Rss does not. The reference is the bare window
with its one-line page ("bare"), or the one serving the built page with a data folder ("page").
Run: bench/start_up_maps.py DIR [pair, default 1] [bare|page, default bare]"""
import collections
import os
import re
import sys

HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$")


def read(path):
    """{name: [pss KiB, private KiB, rss KiB, size KiB, mappings]} of one smaps file."""
    totals = collections.defaultdict(lambda: [0, 0, 0, 0, 0])
    name = None
    with open(path) as smaps:
        for line in smaps:
            head = HEADER.match(line)
            if head:
                perms, where = head.groups()
                where = where.strip()
                if not where:
                    where = "[anon " + perms + "]"
                elif where.startswith("/"):
                    base = os.path.basename(where)
                    # The copied executable is named as the program it is, whatever its folder.
                    where = re.sub(r"\.so[.0-9]*$", ".so", base)
                    if perms[2] == "x":
                        where += " (code)"
                    elif perms[1] == "w":
                        where += " (data)"
                name = where
                totals[name][4] += 1
                continue
            key, _, value = line.partition(":")
            if name is None or not value.strip().endswith("kB"):
                continue
            kib = int(value.split()[0])
            if key == "Pss":
                totals[name][0] += kib
            elif key in ("Private_Clean", "Private_Dirty"):
                totals[name][1] += kib
            elif key == "Rss":
                totals[name][2] += kib
            elif key == "Size":
                totals[name][3] += kib
    return totals


FONT = re.compile(r"\.(ttf|otf|ttc|pfb|pcf(\.gz)?)$")


def kind(name):
    """The kind of memory of a name that read() gives."""
    if name == "[heap]":
        return "heap (malloc)"
    if name.startswith("[anon"):
        # WebKit's JIT writes its code into one anonymous executable region.
        return "JIT code" if name.endswith("xp]") else "anonymous"
    if name.startswith("["):
        return "stack and kernel"
    if FONT.search(name):
        return "fonts"
    if "memfd:" in name or "SYSV" in name or name.startswith("dev/shm"):
        return "shared memory"
    if name.startswith(("quindal", "bare_webview")):
        return "program"
    if ".so" in name:
        return "library code" if name.endswith("(code)") else "library data"
    return "other files"


def by_kind(totals):
    kinds = collections.defaultdict(lambda: [0, 0, 0])
    for name, (pss, private, rss, _, _) in totals.items():
        row = kinds[kind(name)]
        row[0] += pss
        row[1] += private
        row[2] += rss
    return kinds


def compare(folder, pair, process, reference):
    product = read(os.path.join(folder, f"product-{pair}-{process}.smaps"))
    bare = read(os.path.join(folder, f"{reference}-{pair}-{process}.smaps"))
    names = set(product) | set(bare)
    zero = [0, 0, 0, 0, 0]
    rows = sorted(names, key=lambda n: -(product.get(n, zero)[0] - bare.get(n, zero)[0]))
    print(f"{process} process: product Pss {sum(v[0] for v in product.values()) / 1024:.1f} MiB, "
          f"bare {sum(v[0] for v in bare.values()) / 1024:.1f} MiB")
    kinds_p, kinds_b = by_kind(product), by_kind(bare)
    print(f"  {'kind':48} {'ΔPss':>7} {'ΔUSS':>7} {'ΔRss':>7} {'Rss':>7}  (KiB; bare Rss)")
    for name in sorted(set(kinds_p) | set(kinds_b), key=lambda n: -(kinds_p[n][2] - kinds_b[n][2])):
        p, b = kinds_p[name], kinds_b[name]
        print(f"  {name:48} {p[0] - b[0]:7} {p[1] - b[1]:7} {p[2] - b[2]:7} {p[2]:7}  ({b[2]})")
    print(f"  {'mapping':48} {'ΔPss':>7} {'ΔUSS':>7} {'Pss':>7} {'Rss':>7} {'size':>7} {'maps':>5}  (KiB; bare Pss)")
    for name in rows:
        p, b = product.get(name, zero), bare.get(name, zero)
        if abs(p[0] - b[0]) < 100 and abs(p[1] - b[1]) < 100:
            continue
        print(f"  {name[:48]:48} {p[0] - b[0]:7} {p[1] - b[1]:7} {p[0]:7} {p[2]:7} {p[3]:7} {p[4]:5}  ({b[0]})")


if __name__ == "__main__":
    folder = sys.argv[1]
    pair = sys.argv[2] if len(sys.argv) > 2 else "1"
    reference = sys.argv[3] if len(sys.argv) > 3 else "bare"
    if reference not in ("bare", "page"):
        sys.exit("the reference is bare or page")
    for process in ("main", "web"):
        compare(folder, pair, process, reference)
