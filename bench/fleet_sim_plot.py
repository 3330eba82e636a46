#!/usr/bin/python3
"""Plots what fleet_sim wrote with --csv: the endpoint's posts over time, before and after.

    bench/fleet_sim_plot.py --hubs N --interval SECONDS --bin SECONDS --title TEXT OUT.png \
        LABEL=FILE.csv [LABEL=FILE.csv ...]

Each CSV is "second,posts,failed". Posts are summed into bins of --bin seconds and drawn
against the steady mean of such a bin (every hub posting once an interval) and three times it.
"""
import argparse
import csv

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hubs", type=int, required=True)
    parser.add_argument("--interval", type=float, required=True)
    parser.add_argument("--bin", type=int, default=60)
    parser.add_argument("--title", default="")
    parser.add_argument("--log", action="store_true", help="a logarithmic y axis")
    parser.add_argument("out")
    parser.add_argument("series", nargs="+", metavar="LABEL=FILE.csv")
    args = parser.parse_args()

    fig, ax = plt.subplots(figsize=(9, 3.2))
    for item in args.series:
        label, _, path = item.partition("=")
        with open(path) as f:
            rows = [(int(r["second"]), int(r["posts"])) for r in csv.DictReader(f)]
        bins = {}
        for second, posts in rows:
            bins[second // args.bin] = bins.get(second // args.bin, 0) + posts
        xs = sorted(bins)
        ax.step([x * args.bin / 60 for x in xs], [bins[x] for x in xs], where="post", label=label)
    mean = args.hubs / args.interval * args.bin
    ax.axhline(mean, color="grey", linestyle=":", label="steady mean")
    ax.axhline(3 * mean, color="red", linestyle="--", label="3 x steady mean")
    if args.log:
        ax.set_yscale("log")
    ax.set_xlabel("minutes since the boot")
    ax.set_ylabel(f"posts per {args.bin} s")
    ax.set_title(args.title)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out, dpi=80)


if __name__ == "__main__":
    main()
