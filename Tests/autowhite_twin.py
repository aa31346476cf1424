#!/usr/bin/python3
"""The training script's twin of the auto estimator's statistics against the plug-in's own, on
photos of the developers' data: the same bins, the same lights and toned spread within rounding.

    autowhite_twin.py STATS_PROGRAM TRAINING_SCRIPT

The data is the folder named by KIV_WHITE_DATA (with meta.jsonl and in/); without it the test
is skipped (exit status 77). The photos are a fixed few of each camera, plus a JPEG copy of
each, so that the decoders' pixels are compared too.
"""
import json
import os
import subprocess
import sys
import tempfile

PHOTOS_PER_CAMERA = 4


def fields(line):
    name, rest = line.split(" ", 1)
    bins, numbers = rest.split("  ")
    return name, bins.split(), [float(v) for v in numbers.split()]


def main():
    program, script = sys.argv[1], sys.argv[2]
    data = os.environ.get("KIV_WHITE_DATA", "")
    if not data or not os.path.isfile(os.path.join(data, "meta.jsonl")):
        print("KIV_WHITE_DATA names no data folder: skipped")
        return 77
    from PIL import Image
    with open(os.path.join(data, "meta.jsonl")) as f:
        metas = [json.loads(line) for line in f]
    chosen, seen = [], {}
    for m in metas:
        if seen.get(m["cam"], 0) < PHOTOS_PER_CAMERA:
            seen[m["cam"]] = seen.get(m["cam"], 0) + 1
            chosen.append(os.path.join(data, "in", m["rel"]))
    with tempfile.TemporaryDirectory() as work:
        for i, path in enumerate(list(chosen)):
            copy = os.path.join(work, f"{i}.jpg")
            Image.open(path).convert("RGB").save(copy, "JPEG", quality=75, subsampling=2)
            chosen.append(copy)
        ours = subprocess.run([program] + chosen, check=True, capture_output=True, text=True).stdout
        twin = subprocess.run([sys.executable, script, data, "--stats"] + chosen, check=True,
                              capture_output=True, text=True).stdout
    failures = 0
    for a, b in zip(ours.splitlines(), twin.splitlines(), strict=True):
        name, bins, numbers = fields(a)
        _, twin_bins, twin_numbers = fields(b)
        if bins != twin_bins:
            print(f"{name}: bins differ:\n  plug-in {' '.join(bins)}\n  twin    {' '.join(twin_bins)}")
            failures += 1
        off = max(abs(x - y) / max(abs(y), 1e-300) for x, y in zip(numbers, twin_numbers))
        if len(numbers) != len(twin_numbers) or off > 1e-9:
            print(f"{name}: lights or spread differ by {off:.3g}: {numbers} and {twin_numbers}")
            failures += 1
    print(f"{len(chosen)} photos, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
