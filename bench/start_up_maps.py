#!/usr/bin/env python3
"""Where the start-up memory differs, mapping by mapping: reads the smaps files start_up.sh keeps
(START_UP_SMAPS=DIR) and prints, for the main and the web process, the Pss and the private memory
of each mapped file (or kind of anonymous memory) in the product beside the bare window, largest
difference first. Run: bench/start_up_maps.py DIR [pair, default 1]"""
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


def compare(folder, pair, process):
    product = read(os.path.join(folder, f"product-{pair}-{process}.smaps"))
    bare = read(os.path.join(folder, f"bare-{pair}-{process}.smaps"))
    names = set(product) | set(bare)
    zero = [0, 0, 0, 0, 0]
    rows = sorted(names, key=lambda n: -(product.get(n, zero)[0] - bare.get(n, zero)[0]))
    print(f"{process} process: product Pss {sum(v[0] for v in product.values()) / 1024:.1f} MiB, "
          f"bare {sum(v[0] for v in bare.values()) / 1024:.1f} MiB")
    print(f"  {'mapping':48} {'ΔPss':>7} {'ΔUSS':>7} {'Pss':>7} {'Rss':>7} {'size':>7} {'maps':>5}  (KiB; bare Pss)")
    for name in rows:
        p, b = product.get(name, zero), bare.get(name, zero)
        if abs(p[0] - b[0]) < 100 and abs(p[1] - b[1]) < 100:
            continue
        print(f"  {name[:48]:48} {p[0] - b[0]:7} {p[1] - b[1]:7} {p[0]:7} {p[2]:7} {p[3]:7} {p[4]:5}  ({b[0]})")


if __name__ == "__main__":
    folder = sys.argv[1]
    pair = sys.argv[2] if len(sys.argv) > 2 else "1"
    for process in ("main", "web"):
        compare(folder, pair, process)
