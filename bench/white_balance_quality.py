#!/usr/bin/python3
"""Scores every balance method of the plug-ins on photos with a measured light.

    white_balance_quality.py DATA [--build DIR] [--methods M,...] [--out DIR] [--jobs N]

DATA is laid out as the scorer expects: in/<rel> (the photos), probe/<rel> (a strip of neutral
patches lit as each photo), ref/<rel>, meta.jsonl and the scorer score.py. Each method runs end
to end through kivhost (white_balance_quality.lua): the estimate on the photo, the same correction
applied to the photo and to its probe, both saved as PNG; then DATA/score.py scores the results
and its table is printed under the method's name. `offsets` is the colour-correction plug-in's
GetAutoColor and ColorCorrection; the other names are GetAutoWhite's methods, with their default
options. --build is the build folder holding kivhost, which loads every plug-in of its plug-in
folder (default: build beside this script's folder); --out keeps the results there (default: a temporary folder, removed).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
METHODS = ("offsets", "grey-world", "shades-of-grey", "grey-edge", "white-patch", "auto")


def run_method(args, kivhost, method, rels, out):
    for rel in rels:
        for kind in ("img", "probe"):
            os.makedirs(os.path.dirname(os.path.join(out, kind, rel)), exist_ok=True)
    chunks = [rels[i::args.jobs] for i in range(args.jobs)]

    def run_chunk(i):
        listing = os.path.join(out, f"list{i}.txt")
        with open(listing, "w") as f:
            f.write("".join(r + "\n" for r in chunks[i]))
        done = subprocess.run([kivhost, "-q", os.path.join(HERE, "white_balance_quality.lua"),
                               args.data, out, listing, method],
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"white_balance_quality: {method}: {done.stderr.strip()}")
        return done.stdout

    with ThreadPoolExecutor(args.jobs) as pool:
        lines = "".join(pool.map(run_chunk, range(len(chunks))))
    with open(os.path.join(out, "corrections.tsv"), "w") as f:
        f.write(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--out")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = ap.parse_args()
    methods = args.methods.split(",")
    for m in methods:
        if m not in METHODS:
            sys.exit(f"white_balance_quality: unknown method '{m}'")
    kivhost = os.path.join(args.build, "kivhost")
    if not os.access(kivhost, os.X_OK):
        sys.exit(f"white_balance_quality: no kivhost in {args.build}")
    with open(os.path.join(args.data, "meta.jsonl")) as f:
        rels = [json.loads(line)["rel"] for line in f]
    with tempfile.TemporaryDirectory() as scratch:
        base = args.out or scratch
        for method in methods:
            out = os.path.join(base, method)
            run_method(args, kivhost, method, rels, out)
            table = subprocess.run([sys.executable, os.path.join(args.data, "score.py"),
                                    args.data, out], capture_output=True, text=True)
            if table.returncode != 0:
                sys.exit(f"white_balance_quality: score.py: {table.stderr.strip()}")
            print(f"{method}\n{table.stdout}", flush=True)


if __name__ == "__main__":
    main()
