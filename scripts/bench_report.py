#!/usr/bin/env python3
"""Writes docs/benchmarks.md and one chart per family from the results of scripts/bench.sh.

The results folder holds, per benchmark <family>: <family>.txt (its table as printed),
<family>.csv (its --csv-file lines: family,operation,size,subject,ns_per_op), <family>.cmd (the
command line) and <family>.status (its exit status); machine.txt holds "key: value" lines.

    bench_report.py RESULTS_DIR DOCS_DIR
"""
import csv
import math
import os
import sys
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

# Per family: the title, what its size counts, and which subjects are the library's (the others
# are its peers). A family not listed takes the first subject of each operation as the library's.
FAMILIES = OrderedDict(
    [
        ("avltree", dict(title="AVL tree", size="elements",
                         library=["AVL tree (free limit 10)", "AVL tree (free limit 1000)"])),
        ("sortedset", dict(title="Sorted set", size="keys", library=["sorted set"])),
        ("sharedheap", dict(title="Shared heap", size="version size in bytes",
                            library=["shared heap"])),
        ("sync", dict(title="Sync elements", size=None,
                      library=["local element, shared", "local element, exclusive",
                               "live-element index", "named element, shared",
                               "named element, exclusive", "local element"])),
        ("fileinfo", dict(title="File information", size=None, library=["QGetFileInfo"])),
    ]
)


def read_rows(path):
    with open(path, newline="") as f:
        return [
            dict(operation=r["operation"], size=int(r["size"]) if r["size"] else None,
                 subject=r["subject"], ns=float(r["ns_per_op"]))
            for r in csv.DictReader(f)
        ]


def ordered(values):
    return list(OrderedDict((v, None) for v in values))


def library_subjects(family, rows):
    config = FAMILIES.get(family)
    if config:
        return set(config["library"])
    first = OrderedDict()
    for r in rows:
        first.setdefault(r["operation"], r["subject"])
    return set(first.values())


def title_of(family):
    return FAMILIES.get(family, {}).get("title", family)


def format_ns(ns, digits=1):
    if ns < 1e3:
        return "%.*f ns" % (digits, ns)
    if ns < 1e6:
        return "%.*f µs" % (digits, ns / 1e3)
    return "%.*f ms" % (digits + 1, ns / 1e6)


def format_ratio(ratio):
    return ("%.2fx" if ratio >= 0.1 else "%.3fx") % ratio


def markdown_text(text):
    """Text for a Markdown table cell: backslashes and bars kept literal."""
    return text.replace("\\", "\\\\").replace("|", "\\|")


def time_unit(largest):
    """The unit a chart of times up to largest ns is drawn in: (name, ns per unit)."""
    if largest >= 1e6:
        return "ms", 1e6
    if largest >= 1e3:
        return "µs", 1e3
    return "ns", 1.0


def format_size(size, family):
    if size is None:
        return "-"
    if family == "sharedheap":
        for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
            if size >= scale and size % scale == 0:
                return "%d %s" % (size // scale, unit)
        return "%d B" % size
    return "{:,}".format(size)


def chart(family, rows, library, path):
    """Cost against size per operation, or, without sizes, cost per subject for each operation."""
    operations = ordered(r["operation"] for r in rows)
    sized = any(r["size"] is not None for r in rows)
    columns = 2 if len(operations) > 1 else 1
    lines = math.ceil(len(operations) / columns)
    figure, axes = plt.subplots(lines, columns, figsize=(6.4 * columns, 3.9 * lines), squeeze=False)
    subjects = ordered(r["subject"] for r in rows)
    colours = {s: plt.cm.tab10(i % 10) for i, s in enumerate(subjects)}
    for axis, operation in zip(axes.flat, operations):
        these = [r for r in rows if r["operation"] == operation]
        if sized:
            for subject in ordered(r["subject"] for r in these):
                points = sorted((r["size"], r["ns"]) for r in these if r["subject"] == subject)
                ours = subject in library
                axis.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                          linewidth=2.6 if ours else 1.4, linestyle="-" if ours else "--",
                          color=colours[subject], label=subject)
            axis.set_xscale("log")
            axis.set_yscale("log")
            sizes = sorted(set(r["size"] for r in these))
            axis.set_xticks(sizes)
            axis.set_xticklabels([format_size(size, family) for size in sizes])
            axis.xaxis.set_minor_formatter(NullFormatter())
            axis.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
            axis.yaxis.set_major_formatter(FuncFormatter(lambda v, _: format_ns(v, 0)))
            axis.yaxis.set_minor_formatter(NullFormatter())
            axis.set_xlabel(FAMILIES.get(family, {}).get("size") or "size")
            axis.set_ylabel("time per operation")
            axis.grid(True, which="both", alpha=0.3)
        else:
            names = [r["subject"] for r in these]
            values = [r["ns"] for r in these]
            unit, scale = time_unit(max(values))
            bars = axis.barh(range(len(names)), [v / scale for v in values],
                             color=[colours[n] if n in library else "0.65" for n in names])
            axis.set_yticks(range(len(names)))
            axis.set_yticklabels(names)
            axis.invert_yaxis()
            axis.set_xlabel("%s per operation (library in colour, peers grey)" % unit)
            for bar, value in zip(bars, values):
                axis.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, " " + format_ns(value),
                          va="center", fontsize=8)
            axis.set_xlim(0, axis.get_xlim()[1] * 1.25)
            axis.grid(True, axis="x", alpha=0.3)
        axis.set_title(operation)
    for axis in list(axes.flat)[len(operations):]:
        axis.set_visible(False)
    height = 3.9 * lines
    bottom = 0.0
    if sized:
        # One legend for the whole figure, below the charts.
        handles = OrderedDict()
        for axis in axes.flat:
            for handle, label in zip(*axis.get_legend_handles_labels()):
                handles.setdefault(label, handle)
        figure.legend(list(handles.values()), list(handles.keys()), loc="lower center",
                      ncol=min(3, len(handles)), frameon=False)
        bottom = (0.15 + 0.28 * math.ceil(len(handles) / 3)) / height
    figure.suptitle("%s: cost per operation (lower is better; library %s)"
                    % (title_of(family), "solid" if sized else "in colour"))
    figure.tight_layout(rect=(0, bottom, 1, 1 - 0.45 / height))
    figure.savefig(path, dpi=100)
    plt.close(figure)


def summary_rows(family, rows, library):
    """Per operation at its largest size: each library figure against every peer, as a ratio."""
    out = []
    for operation in ordered(r["operation"] for r in rows):
        these = [r for r in rows if r["operation"] == operation]
        sizes = [r["size"] for r in these if r["size"] is not None]
        size = max(sizes) if sizes else None
        at = [r for r in these if r["size"] == size]
        peers = [r for r in at if r["subject"] not in library]
        for ours in (r for r in at if r["subject"] in library):
            against = "; ".join("%s %s (%s)" % (p["subject"], format_ns(p["ns"]),
                                                 format_ratio(ours["ns"] / p["ns"])) for p in peers)
            cells = (title_of(family), operation, format_size(size, family), ours["subject"],
                     format_ns(ours["ns"]), against or "-")
            out.append("| %s |" % " | ".join(markdown_text(c) for c in cells))
    return out


def main(results, docs):
    machine = OrderedDict()
    with open(os.path.join(results, "machine.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(": ")
            machine[key] = value
    families = sorted(f[:-4] for f in os.listdir(results) if f.endswith(".txt") and f != "machine.txt")
    families.sort(key=lambda f: list(FAMILIES).index(f) if f in FAMILIES else len(FAMILIES))

    md = [
        "# Benchmarks",
        "",
        "Written by `scripts/bench.sh` on %s; run it again to refresh this page and the charts." %
        machine.get("date", "?"),
        "",
        "Every benchmark measures the library and its peers in the same run, interleaved round by",
        "round, so that drift in the machine's speed touches all of them alike; the ratios are the",
        "result (library / peer: below 1 the library is faster), not the absolute times. Everything",
        "runs under Wine, where every kernel-object wait and every section call is a round trip to",
        "the wineserver, and on a machine other builds may share: absolute figures are only this run's.",
        "",
        "## Machine",
        "",
        "| | |",
        "|---|---|",
    ]
    md += ["| %s | %s |" % (k, v) for k, v in machine.items()]
    md += [
        "",
        "## Summary",
        "",
        "Each operation at the largest size its benchmark ran (`-` where it has no size); the ratio",
        "is the library's time over the peer's.",
        "",
        "| family | operation | size | library | time per op | peers (ratio) |",
        "|---|---|---|---|---|---|",
    ]
    charts, sections = [], []
    for family in families:
        csv_path = os.path.join(results, family + ".csv")
        rows = read_rows(csv_path) if os.path.exists(csv_path) else []
        library = library_subjects(family, rows)
        if rows:
            md += summary_rows(family, rows, library)
            png = "bench_%s.png" % family
            chart(family, rows, library, os.path.join(docs, png))
            charts.append("### %s\n\n![%s](%s)\n" % (title_of(family), title_of(family), png))
        with open(os.path.join(results, family + ".txt")) as f:
            table = f.read().rstrip("\n")
        with open(os.path.join(results, family + ".cmd")) as f:
            command = f.read().strip()
        with open(os.path.join(results, family + ".status")) as f:
            status = f.read().strip()
        section = ["### %s (`bench_%s.exe`)" % (title_of(family), family), "",
                   "`%s`%s" % (command, "" if status == "0" else " (exit status %s)" % status), "",
                   "```text", table, "```", ""]
        sections.append("\n".join(section))
    md += ["", "## Charts", "", "Time per operation against size for each family and its peers",
           "(both axes logarithmic); a family whose benchmark has no size shows each operation's",
           "subjects side by side.", ""]
    md += charts
    md += ["## Tables as printed", ""]
    md += sections
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(md).rstrip("\n") + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
