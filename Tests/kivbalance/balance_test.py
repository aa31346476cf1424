"""kivbalance end to end: the real kivbalance running the real kivhost on
small photos that kivhost makes.

    KIV_VERSION=X.Y.Z python3 balance_test.py KIVBALANCE KIVHOST SCRIPT MAKEPHOTOS CASE

CASE is one of the test_* functions below, without the prefix; each runs in
a fresh folder "work" below the current directory, which ctest gives it
alone. KIV_VERSION is the version the build names (ctest sets it).
"""
import csv
import ctypes
import filecmp
import functools
import html
import io
import math
import os
import pwd
import pty
import re
import select
import resource
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

import headless

KIVBALANCE, KIVHOST, SCRIPT, MAKEPHOTOS = (os.path.abspath(p) for p in sys.argv[1:5])

# Nested folders, a hidden file and a hidden folder, a file of another kind,
# and one damaged photo between the others (in the order of relative paths).
TREE = {
    "a/one.png": "23x17:10",
    "a/two.jpg": "40x30:-20",
    "a/deep/er/three.ppm": "9x9:40",
    "b/four.png": "64x48:0",
    "b/five.jpg": "31x20:25",
    "b/six.png": "17x33:-35",
    "seven.png": "20x20:5",
    'b/with, "quotes".png': "11x7:-8",
}
DAMAGED = "a/four-damaged.jpg"
HIDDEN = [".hidden/eight.png", "a/.nine.png"]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def check(condition, message, *details):
    if not condition:
        raise AssertionError("\n".join([message] + [str(d) for d in details]))


def make_photos(directory, photos):
    """photos: relative path -> "WxH:CAST"."""
    for relative in photos:
        os.makedirs(os.path.join(directory, os.path.dirname(relative)), exist_ok=True)
    wanted = ["%s=%s" % (relative, shape) for relative, shape in sorted(photos.items())]
    for start in range(0, len(wanted), 50):
        result = run([KIVHOST, MAKEPHOTOS, directory] + wanted[start:start + 50])
        check(result.returncode == 0, "making photos failed", result.stderr)


def make_tree(directory):
    make_photos(directory, dict(TREE, **{h: "12x12:3" for h in HIDDEN}))
    with open(os.path.join(directory, DAMAGED), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 this is no photo")
    with open(os.path.join(directory, "notes.txt"), "w") as f:
        f.write("not a photo\n")


def classic(args):
    """The cases below pin the offsets method, the colour-correction
    plug-in's, as kivhost's example script applies it by default; the gain
    methods have their own cases."""
    args = list(args)
    if any(a in ("--method", "--gains", "--strength", "--reference", "--decisions")
           or a.startswith("--method=")
           for a in args):
        return args
    return ["--method", "offsets"] + args


def balance(*args, code=0, **kwargs):
    result = run([KIVBALANCE] + classic(args), **kwargs)
    check(result.returncode == code,
          "kivbalance %s: exit %d, expected %d" % (" ".join(args), result.returncode, code),
          "stdout:", result.stdout, "stderr:", result.stderr)
    return result


def natural_compare(a, b):
    """kivbalance's natural order: at the first place two names differ, two
    runs of digits by their value, anything else by its byte; names equal
    so (leading zeros apart) in byte order."""
    x, y = a.encode(), b.encode()
    i = j = 0
    while i < len(x) and j < len(y):
        if x[i:i + 1].isdigit() and y[j:j + 1].isdigit():
            m = re.match(rb"\d+", x[i:]).group()
            n = re.match(rb"\d+", y[j:]).group()
            if int(m) != int(n):
                return -1 if int(m) < int(n) else 1
            i, j = i + len(m), j + len(n)
            continue
        if x[i] != y[j]:
            return -1 if x[i] < y[j] else 1
        i, j = i + 1, j + 1
    if i < len(x) or j < len(y):
        return 1 if i < len(x) else -1
    return (x > y) - (x < y)


natural = functools.cmp_to_key(natural_compare)


def read_report(path):
    with open(path, newline="") as f:
        text = f.read()
    check(text.startswith(
        "input,output,status,method,est_red,est_green,est_blue,red,green,blue,seconds,message,"
        "confidence,marked\r\n"), "report header", text)
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    check([r["input"] for r in rows] == sorted((r["input"] for r in rows), key=natural),
          "report rows not in the natural order of relative paths", text)
    return {r["input"]: r for r in rows}


def offsets(row, prefix=""):
    values = [row[prefix + c] for c in ("red", "green", "blue")]
    return None if values == ["", "", ""] else tuple(int(v) for v in values)


def reference(source, output, *script_options):
    """kivhost on the one photo, as a user runs it."""
    result = run([KIVHOST, SCRIPT, source, output] + list(script_options))
    check(result.returncode == 0, "kivhost on %s failed" % source, result.stderr)
    for line in result.stdout.splitlines():
        if line.startswith("offsets: "):
            fields = line[len("offsets: "):].replace(",", "").split()
            return int(fields[1]), int(fields[3]), int(fields[5])
    raise AssertionError("kivhost printed no offsets: " + result.stdout)


RECORD = ".kivbalance-outputs"

# The sheet's mark for a low confidence (kLowConfidence in ContactSheet.h),
# read from the header so that the two never part.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Host",
                       "kivbalance", "include", "kiv", "ContactSheet.h")) as header:
    LOW_CONFIDENCE = float(re.search(r"kLowConfidence = ([0-9.]+);", header.read()).group(1))


def files_below(directory):
    """The files below the folder, less kivbalance's records of what it
    wrote."""
    found = set()
    for root, _, names in os.walk(directory):
        for name in names:
            if name != RECORD:
                found.add(os.path.relpath(os.path.join(root, name), directory))
    return found


def same_trees(left, right):
    names = files_below(left)
    check(names == files_below(right), "different files", sorted(names),
          sorted(files_below(right)))
    for name in names:
        check(filecmp.cmp(os.path.join(left, name), os.path.join(right, name), shallow=False),
              "%s differs between %s and %s" % (name, left, right))


# The offsets a series gives each photo of TREE (sorted by relative path,
# the damaged one estimating nothing), by window (0: --series same), as the
# photos' estimates make them.
SERIES_OFFSETS = {
    0: {name: (-2, 4, -3) for name in TREE},
    3: {
        "a/deep/er/three.ppm": (-19, 6, 12),
        "a/one.png": (1, 4, -6),
        "a/two.jpg": (-3, 3, 0),
        "b/five.jpg": (-3, 4, -1),
        "b/four.png": (0, 3, -3),
        "b/six.png": (5, 5, -11),
        'b/with, "quotes".png': (6, 4, -10),
        "seven.png": (2, 4, -6),
    },
    5: {
        "a/deep/er/three.ppm": (-12, 5, 7),
        "a/one.png": (-7, 4, 3),
        "a/two.jpg": (-3, 4, -1),
        "b/five.jpg": (0, 4, -4),
        "b/four.png": (2, 4, -7),
        "b/six.png": (1, 3, -4),
        'b/with, "quotes".png': (4, 4, -8),
        "seven.png": (6, 4, -10),
    },
}


def fnv1a64(data):
    h = 14695981039346656037
    for byte in data:
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    return h


def test_tree():
    """Every photo done but the damaged one, which is named; the report
    right; each output the bytes kivhost writes for that photo alone."""
    make_tree("in")
    result = balance("-o", "out", "--report", "report.csv", "in", code=1)
    check("failed %s: " % DAMAGED in result.stderr, "damaged photo not named", result.stderr)
    check("'in/%s'" % DAMAGED in result.stderr, "the path as named", result.stderr)
    rows = read_report("report.csv")
    check(set(rows) == set(TREE) | {DAMAGED}, "report rows", sorted(rows))
    check(files_below("out") == set(TREE), "outputs", sorted(files_below("out")))
    bad = rows[DAMAGED]
    check(bad["status"] == "failed" and bad["output"] == "" and bad["message"] != ""
          and offsets(bad) is None and offsets(bad, "est_") is None, "damaged row", bad)
    os.makedirs("alone")
    for relative in TREE:
        row = rows[relative]
        alone = os.path.join("alone", relative.replace("/", "_"))
        expected = reference(os.path.join("in", relative), alone)
        check(row["status"] == "ok" and row["output"] == os.path.join("out", relative)
              and row["message"] == "", "row of " + relative, row)
        check(offsets(row) == expected and offsets(row, "est_") == expected,
              "offsets of " + relative, row, expected)
        check(float(row["seconds"]) > 0, "seconds of " + relative, row)
        check(filecmp.cmp(alone, os.path.join("out", relative), shallow=False),
              relative + " differs from kivhost's own result")
        marked = "; marked: large correction" if max(map(abs, expected)) > 20 else ""
        check(row["marked"] == ("yes" if marked else ""), "marked " + relative, row)
        check("ok %s -> out/%s (%d, %d, %d)%s" % ((relative, relative) + expected + (marked,))
              in result.stdout.splitlines(), "line of " + relative, result.stdout)


def test_beside():
    """Without -o: NAME_balanced.EXT beside the input, or with --suffix;
    --format; a second run leaves the first one's results alone."""
    make_photos("in", {"x.png": "20x10:10", "sub/y.jpg": "16x16:-10"})
    balance("in")
    check(files_below("in") == {"x.png", "x_balanced.png", "sub/y.jpg", "sub/y_balanced.jpg"},
          "beside", files_below("in"))
    result = balance("--skip-existing", "in")
    check(sorted(result.stdout.splitlines()) ==
          ["skipped sub/y.jpg -> in/sub/y_balanced.jpg", "skipped x.png -> in/x_balanced.png"],
          "second run", result.stdout)
    balance("--suffix", "-wb", "--format", "ppm", "in/x.png")
    check(os.path.exists("in/x-wb.ppm"), "suffix and format", files_below("in"))
    for extension in ("png", "jpg", "tif", "webp", "ppm"):
        balance("--format", extension, "-o", extension, "in/x.png", "in/sub/y.jpg")
        check(files_below(extension) == {"x." + extension, "y." + extension}, "--format",
              files_below(extension))


def test_photo_kinds():
    """HEIC, AVIF and JPEG XL photos made by libheif's and libjxl's own
    tools: found in the walk, balanced as kivhost's example script balances
    each alone, into outputs of their own kind, with thumbnails on the
    sheet; --format heic|avif|jxl."""
    missing = [tool for tool in ("heif-enc", "cjxl") if shutil.which(tool) is None]
    if missing:
        print("skipped: the HEIF and JPEG XL photos are made by " + " and ".join(missing) +
              " (libheif-examples, libjxl-tools)")
        sys.exit(77)
    make_photos("src", {"p.png": "33x21:15", "q.png": "27x19:-12", "r.png": "19x25:20"})
    os.makedirs("in/sub")
    for command in (["heif-enc", "-q", "95", "src/p.png", "-o", "in/p.heic"],
                    ["heif-enc", "-A", "-q", "95", "src/q.png", "-o", "in/sub/q.avif"],
                    ["cjxl", "-d", "0.5", "src/r.png", "in/sub/r.jxl"]):
        result = run(command)
        check(result.returncode == 0, " ".join(command) + " failed", result.stderr)
    balance("-o", "out", "--report", "run.csv", "--sheet", "sheet.html", "in")
    # JPEG XL with no metadata to box is a bare codestream.
    kinds = {"p.heic": b"ftypheic", "sub/q.avif": b"ftypavif", "sub/r.jxl": b"\xff\x0a"}
    check(files_below("out") == set(kinds), "outputs", files_below("out"))
    rows = read_report("run.csv")
    for relative, signature in kinds.items():
        with open(os.path.join("out", relative), "rb") as f:
            head = f.read(12)
        check(signature in head, relative + " not of its kind", head)
        check(rows[relative]["status"] == "ok", relative, rows[relative])
        expected = reference(os.path.join("in", relative), "alone." + relative.split(".")[-1])
        check(offsets(rows[relative]) == expected, "offsets of " + relative, rows[relative])
    thumbnails = {n for n in files_below("sheet_files") if n.endswith(".jpg")}
    check(len(thumbnails) == 6, "thumbnails", files_below("sheet_files"))
    for extension in ("heic", "avif", "jxl"):
        balance("--format", extension, "-o", extension, "in/sub/r.jxl", "in/p.heic")
        check(files_below(extension) == {"r." + extension, "p." + extension}, "--format",
              files_below(extension))


def test_jobs():
    """-j 1 and -j 8 write the same bytes."""
    make_photos("in", {"p%02d.%s" % (i, ("png", "jpg", "ppm")[i % 3]): "%dx%d:%d" % (
        10 + i, 30 - i, 3 * i - 30) for i in range(20)})
    balance("-j", "1", "-o", "one", "in")
    balance("-j", "8", "-o", "eight", "in")
    same_trees("one", "eight")
    check(len(files_below("one")) == 20, "outputs", files_below("one"))


def test_shards():
    """N shards run at once into one folder, as N machines would: exactly
    the files and bytes of one unsharded run, each photo in one shard."""
    make_tree("in")
    balance("-o", "whole", "in", code=1)
    count = 4
    shards = [subprocess.Popen([KIVBALANCE] + classic(["--shard", "%d/%d" % (k, count), "-o",
                                                       "sharded", "--report", "shard%d.csv" % k,
                                                       "in"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
              for k in range(1, count + 1)]
    damaged_shard = fnv1a64(DAMAGED.encode()) % count + 1
    for k, shard in enumerate(shards, 1):
        _, stderr = shard.communicate()
        check(shard.returncode == (1 if k == damaged_shard else 0),
              "shard %d: exit %d" % (k, shard.returncode), stderr)
    seen = {}
    for k in range(1, count + 1):
        for relative in read_report("shard%d.csv" % k):
            check(relative not in seen, relative + " done by two shards")
            check(fnv1a64(relative.encode()) % count == k - 1, relative + " in shard %d" % k)
            seen[relative] = k
    check(set(seen) == set(TREE) | {DAMAGED}, "shards missed photos", sorted(seen))
    check(sorted(seen.values()) != [seen[next(iter(seen))]] * len(seen),
          "all photos fell in one shard", seen)
    same_trees("whole", "sharded")


def series_check(window):
    make_tree("in")
    balance("--estimate-only", "--report", "estimates.csv", "in", code=1)
    estimates = read_report("estimates.csv")
    check(files_below("in") == set(TREE) | {DAMAGED, "notes.txt"} | set(HIDDEN),
          "--estimate-only wrote files", files_below("in"))
    sequence = sorted(estimates)
    position = sequence.index(DAMAGED)
    check(0 < position < len(sequence) - 1, "damaged photo not inside the sequence", sequence)
    series = ["--series", "same" if window == 0 else "smooth=%d" % window]
    balance(*series, "-o", "out", "--report", "report.csv", "in", code=1)
    rows = read_report("report.csv")
    est = [offsets(estimates[name], "est_") for name in sequence]
    check(est[position] is None and all(e is not None for i, e in enumerate(est) if i != position),
          "estimates", est)
    os.makedirs("alone")
    for i, name in enumerate(sequence):
        row = rows[name]
        check(offsets(row, "est_") == est[i], "estimate of " + name, row, est[i])
        if name == DAMAGED:
            check(row["status"] == "failed" and offsets(row) is None, "damaged row", row)
            continue
        expected = SERIES_OFFSETS[window][name]
        check(offsets(row) == expected, "series offsets of " + name, row, expected)
        alone = os.path.join("alone", name.replace("/", "_"))
        reference(os.path.join("in", name), alone, "--offsets", "%d,%d,%d" % expected)
        check(filecmp.cmp(alone, os.path.join("out", name), shallow=False), name + " differs")
    return estimates


def test_series_same():
    series_check(0)


def test_series_smooth():
    series_check(3)
    shutil.rmtree("in")
    shutil.rmtree("alone")
    series_check(5)


def test_offsets_from():
    """Estimates from a report give the bytes of estimating again; a series
    across shards in two steps gives the bytes of one run."""
    make_tree("in")
    balance("-o", "direct", "in", code=1)
    balance("--estimate-only", "--report", "estimates.csv", "in", code=1)
    balance("--offsets-from", "estimates.csv", "-o", "again", "--report", "again.csv", "in",
            code=1)
    same_trees("direct", "again")
    rows = read_report("again.csv")
    for name, row in rows.items():
        if name != DAMAGED:
            check(offsets(row) == offsets(row, "est_") is not None, name, row)
    check(rows[DAMAGED]["status"] == "failed", "damaged", rows[DAMAGED])

    balance("--series", "smooth=3", "-o", "series", "in", code=1)
    count = 3
    for k in range(1, count + 1):
        result = run([KIVBALANCE] + classic(["--shard", "%d/%d" % (k, count), "--estimate-only",
                                             "--report", "part%d.csv" % k, "in"]))
        check(result.returncode in (0, 1), "estimating shard %d" % k, result.stderr)
    with open("all.csv", "w", newline="") as out:
        for k in range(1, count + 1):
            with open("part%d.csv" % k, newline="") as part:
                lines = part.readlines()
            out.writelines(lines if k == 1 else lines[1:])
    for k in range(1, count + 1):
        result = run([KIVBALANCE, "--shard", "%d/%d" % (k, count), "--offsets-from", "all.csv",
                      "--series", "smooth=3", "-o", "two-step", "--report",
                      "step%d.csv" % k, "in"])
        check(result.returncode in (0, 1), "balancing shard %d" % k, result.stderr)
    same_trees("series", "two-step")
    # A photo that failed in the first step fails in the second for the
    # reason the first gave.
    reason = read_report("estimates.csv")[DAMAGED]["message"]
    step = [read_report("step%d.csv" % k) for k in range(1, count + 1)]
    damaged = [rows[DAMAGED] for rows in step if DAMAGED in rows]
    check(reason and len(damaged) == 1 and damaged[0]["status"] == "failed" and
          damaged[0]["message"] == reason, "the damaged photo's reason", reason, damaged)


def test_order_and_ends():
    """Series and the report go in natural order (frame_2 before frame_10);
    a finished run ends with its summary; a run that finds no photo says
    where it looked and for what, writes nothing and exits 1."""
    frames = {"frame_1.png": "20x20:-30", "frame_2.png": "20x20:0", "frame_10.png": "20x20:30",
              "frame_9b.png": "20x20:10"}
    make_photos("in", frames)
    order = ["frame_1.png", "frame_2.png", "frame_9b.png", "frame_10.png"]
    balance("--estimate-only", "--report", "estimates.csv", "in")
    estimates = read_report("estimates.csv")
    check(list(estimates) == order, "natural order", list(estimates))
    result = balance("--series", "smooth=3", "-o", "out", "--report", "series.csv", "in")
    rows = read_report("series.csv")
    est = [offsets(estimates[name], "est_") for name in order]
    for i, name in enumerate(order):
        window = est[max(0, i - 1):i + 2]
        mean = tuple(int(math.copysign(math.floor(abs(sum(e[c] for e in window)) / len(window)
                                                  + 0.5), sum(e[c] for e in window)))
                     for c in range(3))
        check(offsets(rows[name]) == mean, "smoothed in natural order: " + name, rows[name],
              mean)
    check(result.stderr.endswith("done: 4 balanced, 0 skipped, 0 failed\n"), "summary",
          result.stderr)
    result = balance("--skip-existing", "-o", "out", "in/frame_1.png", "in/frame_2.png")
    check(result.stderr == "done: 0 balanced, 2 skipped, 0 failed\n", "summary of skips",
          result.stderr)
    check(balance("--estimate-only", "in").stderr.endswith(
        "done: 4 estimated, 0 skipped, 0 failed\n"), "summary of estimates")

    os.makedirs("empty/deeper")
    os.makedirs("raw")
    for name in ("a.cr2", "b.nef", "c.dng", ".hidden.png"):
        with open(os.path.join("raw", name), "wb") as f:
            f.write(b"raw data")
    for folders in (["empty"], ["raw"], ["empty", "raw"]):
        result = balance("--report", "none.csv", "--sheet", "none.html", *folders, code=1)
        named = ", ".join("'%s'" % f for f in folders)
        check(re.fullmatch(r"kivbalance: no photos found in %s \(looked for \.png, \.jpg, "
                           r"\.jpeg, [.a-z0-9, ]+\)\n" % re.escape(named), result.stderr)
              and result.stdout == "", "no photos in %s" % folders, result.stderr)
        check(not os.path.exists("none.csv") and not os.path.exists("none.html"),
              "files written for no photos")


def workers_of(parent):
    """The process ids of a process's children."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == parent:
            found.append(int(entry))
    return found


def process_status(pid):
    """The fields of each thread's /proc status; None once the process has
    ended (a zombie included)."""
    try:
        threads = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                threads.append(dict(line.split(":\t", 1) for line in f.read().splitlines()))
    except (FileNotFoundError, ProcessLookupError):
        return None
    if not threads or any(t["State"][0] in "ZX" for t in threads):
        return None
    return threads


def wait_until(pid, condition, what):
    """Polls the process until condition(threads) holds or it has ended; a
    minute without either is a failure."""
    for _ in range(6000):
        threads = process_status(pid)
        if threads is None or condition(threads):
            return
        time.sleep(0.01)
    raise AssertionError("process %d: %s never came" % (pid, what))


def wait_stopped(pid):
    wait_until(pid, lambda threads: all(t["State"][0] == "T" for t in threads), "the stop")


def let_go(worker, parent):
    """Whether the parent has closed the worker's standard input (it has no
    more jobs for it)."""
    try:
        jobs = os.readlink("/proc/%d/fd/0" % worker)
        ends = [os.readlink("/proc/%d/fd/%s" % (parent, fd))
                for fd in os.listdir("/proc/%d/fd" % parent)]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return jobs not in ends


def wait_pending(pid, number, parent=None):
    """Until the signal is pending; with a parent, a worker that the parent
    let go instead (a Ctrl-C reaches only the workers busy with a photo)
    will do too."""
    def pending(threads):
        bits = 0
        for t in threads:
            bits |= int(t["ShdPnd"], 16) | int(t["SigPnd"], 16)
        return bits & (1 << (number - 1)) != 0 or (parent is not None and let_go(pid, parent))
    wait_until(pid, pending, "signal %d" % number)


def stop_run(name, signals, code, environment, sheet=False):
    """Starts kivbalance on "in" into NAME, sends `signals` once the first
    photo is done, and checks what the stopped run left: whole outputs
    only, each in the report as ok, and no worker folder; with `sheet`, a
    contact sheet of the photos done.

    kivbalance is held stopped while the first signal comes, so that it
    starts no photo after the test decided to stop it, however slow the
    machine. With more signals the workers are held stopped too, so that
    each signal reaches kivbalance while they still run, and the test waits
    until kivbalance has passed each one on (the workers hold it pending, or
    were let go, having no photo) before sending the next."""
    options = ["-j", "2", "-o", name, "--report", name + ".csv", "in"]
    if sheet:
        options += ["--sheet", name + ".html"]
    stopped = subprocess.Popen([KIVBALANCE] + classic(options), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment)
    first = stopped.stdout.readline()
    check(first.startswith(b"ok "), "first line", first)
    held = []
    try:
        # Stopped, kivbalance is not in the middle of starting a worker
        # (that waits for the worker's exec); it takes the signal as soon as
        # it goes on, before it could start another photo.
        stopped.send_signal(signal.SIGSTOP)
        wait_stopped(stopped.pid)
        if len(signals) > 1:
            held = workers_of(stopped.pid)
            for pid in held:
                os.kill(pid, signal.SIGSTOP)
            for pid in held:
                wait_stopped(pid)
        stopped.send_signal(signals[0])
        stopped.send_signal(signal.SIGCONT)
        passed = [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]
        for level, number in enumerate(signals):
            if level > 0:
                stopped.send_signal(number)
            if held and level < len(passed) - 1:
                for pid in held:
                    wait_pending(pid, passed[level], stopped.pid if level == 0 else None)
    finally:
        stopped.send_signal(signal.SIGCONT)
        for pid in held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    _, errors = stopped.communicate()
    check(stopped.returncode == code, "exit %d after %s" % (stopped.returncode, signals), errors)
    check(os.listdir("tmp") == [], "worker folders left", os.listdir("tmp"))
    rows = read_report(name + ".csv")
    done = {n for n, row in rows.items() if row["status"] == "ok"}
    check(0 < len(done) < len(files_below("in")), "photos done before the stop", sorted(done))
    check({row["status"] for row in rows.values()} <= {"ok", "cancelled"}, "statuses", rows)
    check(files_below(name) == done, "outputs", sorted(files_below(name)), sorted(done))
    for n in done:
        check(filecmp.cmp(os.path.join("whole", n), os.path.join(name, n), shallow=False),
              n + " is not whole")
    if code == 130:
        cancelled = sum(1 for row in rows.values() if row["status"] == "cancelled")
        closing = ("stopped: %d balanced, %d cancelled, %d not started; report %s.csv%s; run the"
                   " same command with --skip-existing to go on\n" % (
                       len(done), cancelled, len(files_below("in")) - len(rows), name,
                       "; sheet %s.html" % name if sheet else ""))
        check(errors.decode().endswith(closing), "closing line", errors, closing)
    if sheet:
        with open(name + ".html") as page:
            shown = set(re.findall(r'data-input="([^"]*)"', page.read()))
        check(shown == set(rows), "the sheet's photos after the stop", sorted(shown), sorted(rows))
    return done


def slow_photos():
    make_photos("in", {"p%02d.jpg" % i: "1200x900:%d" % (i - 20) for i in range(40)})
    os.makedirs("tmp")
    environment = dict(os.environ, TMPDIR=os.path.abspath("tmp"))
    balance("-j", "2", "-o", "whole", "in", env=environment)
    return environment


def test_resume():
    """A run stopped by SIGINT leaves whole outputs only and no worker
    folder; --skip-existing then finishes it with the same bytes."""
    environment = slow_photos()
    done = stop_run("out", [signal.SIGINT], 130, environment, sheet=True)
    result = balance("-j", "2", "--skip-existing", "-o", "out", "--report", "resumed.csv", "in",
                     env=environment)
    resumed = read_report("resumed.csv")
    check({n for n, r in resumed.items() if r["status"] == "skipped"} == done, "skipped",
          result.stdout)
    same_trees("whole", "out")
    check(os.listdir("tmp") == [], "worker folders left", os.listdir("tmp"))


def test_signals():
    """A second Ctrl-C ends the workers at once, a third kills them;
    SIGTERM and SIGHUP stop the run as Ctrl-C does and end kivbalance by
    that signal."""
    environment = slow_photos()
    stop_run("twice", [signal.SIGINT, signal.SIGINT], 130, environment)
    stop_run("thrice", [signal.SIGINT, signal.SIGINT, signal.SIGINT], 130, environment)
    for number in (signal.SIGTERM, signal.SIGHUP):
        stop_run("ended-%d" % number, [number], -number, environment)


# Paints squares of given colours on a photo: arg 1 the photo, then
# X,Y,SIDE,R,G,B for each square.
PAINT = """local path = arg[1]
local p = assert(LoadBitmap(path))
for i = 2, #arg do
  local x, y, side, r, g, b = arg[i]:match("^(%d+),(%d+),(%d+),(%d+),(%d+),(%d+)$")
  for v = y, y + side - 1 do
    for u = x, x + side - 1 do p:setPixel(u, v, tonumber(r), tonumber(g), tonumber(b)) end
  end
end
assert(SaveBitmap(p, path))
"""


def neutral_gains(rgb):
    """The gains that make a colour of 8-bit sRGB values grey in linear
    light, keeping its luminance (Rec. 709), to four decimals."""
    linear = [(v / 255 / 12.92) if v / 255 <= 0.04045 else ((v / 255 + 0.055) / 1.055) ** 2.4
              for v in rgb]
    luminance = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    return tuple(float("%.4f" % (luminance / v)) for v in linear)


def pixels(path, x, y):
    return tuple(int(v) for v in lua("""local p = assert(LoadBitmap(arg[1]))
        print(p:getPixel(tonumber(arg[2]), tonumber(arg[3])))""", path, str(x), str(y)).split())


def test_reference():
    """--reference FILE@X,Y[,R]: the gains that make the square neutral go to
    every photo (the card comes out grey); FILE alone gives its own
    estimate; a square off the picture stops the run."""
    make_photos("in", {"a.png": "40x30:20", "b.jpg": "30x20:-15"})
    make_photos(".", {"card.png": "60x40:10"})
    card = (200, 140, 110)
    lua(PAINT, "card.png", "20,10,9,%d,%d,%d" % card, "0,0,3,255,255,255")
    result = balance("--reference", "card.png@24,14", "-o", "out", "--report", "r.csv", "in",
                     "card.png")
    expected = neutral_gains(card)
    for name, row in read_report("r.csv").items():
        check(gains(row) == expected and row["est_red"] == "", "gains of " + name, row, expected)
    grey = pixels("out/card.png", 24, 14)
    check(max(grey) - min(grey) <= 1, "the card is not grey", grey)
    for options in (["--reference", "card.png@24,14,4"], ["--reference", "card.png@2,2,30"]):
        balance(*options, "-o", "wide", "--report", "w.csv", "in")
    check({gains(r) for r in read_report("w.csv").values()} != {expected},
          "a square beyond the card measures the rest too")
    balance("--method", "auto", "--estimate-only", "--report", "own.csv", "card.png")
    balance("--reference", "card.png", "-o", "own", "--report", "r2.csv", "in")
    own = gains(read_report("own.csv")["card.png"], "est_")
    check({gains(r) for r in read_report("r2.csv").values()} == {own}, "the card's own estimate")
    for point, message in [("card.png@60,1", "the point 60,1 lies outside the photo (60x40)"),
                           ("none.png@1,1", "cannot open 'none.png'")]:
        result = balance("--reference", point, "-o", "never", "in", code=1)
        check(result.stderr.startswith("kivbalance: cannot measure the reference ")
              and message in result.stderr and not os.path.exists("never"), point, result.stderr)


def test_decisions():
    """--decisions applies the review page's file: reject gives the input's
    bytes, a strength the gains to that power (above 1 too), a neutral the
    gains measured there (with a series, for the photos from it on);
    --skip-existing leaves the others, whose rows stay."""
    photos = {"p1.png": "40x30:20", "p2.png": "40x30:-10", "p3.png": "40x30:5",
              "p10.png": "40x30:30"}
    make_photos("in", photos)
    card = (150, 160, 200)
    lua(PAINT, "in/p3.png", "10,10,8,%d,%d,%d" % card)
    lua(PAINT, "in/p2.png", "10,10,8,%d,%d,%d" % card)
    options = ["--method", "auto", "-o", "out", "--report", "r.csv", "--sheet", "r.html"]
    balance(*options, "in")
    first = read_report("r.csv")
    with open("d.csv", "w", newline="") as f:
        f.write("input,decision,strength,x,y,r\r\np1.png,reject,1.00,,,\r\n"
                "p2.png,keep,1.50,,,\r\np3.png,keep,1.00,13,13,2\r\n")
    balance("--decisions", "d.csv", "--skip-existing", *options, "in")
    rows = read_report("r.csv")
    check(set(rows) == set(photos) and rows["p10.png"] == first["p10.png"], "rows kept", rows)
    with open("in/p1.png", "rb") as a, open("out/p1.png", "rb") as b:
        check(a.read() == b.read(), "rejected: not the input's bytes")
    check(rows["p1.png"]["status"] == "ok" and rows["p1.png"]["red"] == "", "reject", rows)
    strong = tuple(float("%.4f" % (e ** 1.5)) for e in gains(first["p2.png"], "est_"))
    check(gains(rows["p2.png"]) == strong, "strength 1.5", rows["p2.png"], strong)
    check(same_as_plain("in/p2.png", "out/p2.png", given=",".join("%.4f" % g for g in strong)),
          "p2.png at strength 1.5")
    grey = pixels("out/p3.png", 13, 13)
    check(gains(rows["p3.png"]) == neutral_gains(card) and max(grey) - min(grey) <= 1, "pick",
          rows["p3.png"], grey)

    with open("d2.csv", "w", newline="") as f:
        f.write("input,decision,strength,x,y,r\r\np2.png,keep,1.00,13,13,\r\n"
                "p10.png,keep,1.00,99,1,\r\n")
    balance("--decisions", "d2.csv", "--series", "same", "-o", "series", "--report", "s.csv",
            "in", code=1)
    rows = read_report("s.csv")
    check(gains(rows["p2.png"]) == gains(rows["p3.png"]) == neutral_gains(card)
          and gains(rows["p1.png"]) != neutral_gains(card), "a series' grey card", rows)
    check(rows["p10.png"]["status"] == "failed" and rows["p10.png"]["message"]
          == "the neutral at 99,1: the point 99,1 lies outside the photo (40x30)", "bad pick",
          rows["p10.png"])
    for text, message in [("input,decision\r\np1.png,drop\r\n", "the decision is keep or reject"),
                          ("input,strength\r\np1.png,2\r\n", "the strength is 0..1.5"),
                          ("input,x\r\np1.png,3\r\n", "the neutral is x,y[,r]")]:
        with open("bad.csv", "w", newline="") as f:
            f.write(text)
        result = balance("--decisions", "bad.csv", "-o", "never", "in", code=1)
        check(message in result.stderr and not os.path.exists("never"), message, result.stderr)


def sheet_inputs(page):
    """The photos of the sheet's cards, by their data-input."""
    with open(page) as f:
        return {html.unescape(n) for n in re.findall(r'data-input="([^"]*)"', f.read())}


def test_merge():
    """A re-run keeps every row of the earlier report and sheet: with
    --skip-existing the skipped photos keep their rows whole, a run over some
    of the photos updates theirs only, and a run killed with SIGKILL leaves
    its rows in a journal that the resume takes."""
    make_photos("in", {"a.png": "30x20:90", "b.jpg": "24x16:-10", "c.ppm": "12x12:5"})
    options = ["-o", "out", "--report", "run.csv", "--sheet", "run.html"]
    balance(*options, "in")
    with open("run.csv", newline="") as f:
        first = f.read()
    check(any(r["marked"] == "yes" for r in read_report("run.csv").values()), "a marked photo")
    balance("--skip-existing", *options, "in")
    with open("run.csv", newline="") as f:
        check(f.read() == first, "the skipped photos' rows changed", first)
    check(sheet_inputs("run.html") == {"a.png", "b.jpg", "c.ppm"}, "sheet after the skips")
    make_photos("in", {"d.png": "10x10:0"})
    os.remove("out/b.jpg")
    balance("--skip-existing", *options, "in")
    rows = read_report("run.csv")
    check(set(rows) == {"a.png", "b.jpg", "c.ppm", "d.png"}, "rows", sorted(rows))
    check(all(r["status"] == "ok" and r["est_red"] != "" for r in rows.values()), "rows", rows)
    old = {r["input"]: r for r in csv.DictReader(io.StringIO(first, newline=""))}
    check(rows["a.png"] == old["a.png"] and rows["b.jpg"]["seconds"] != "", "kept", rows)
    balance(*options, "in/c.ppm")
    again = read_report("run.csv")
    check({n: again[n] for n in ("a.png", "b.jpg", "d.png")}
          == {n: rows[n] for n in ("a.png", "b.jpg", "d.png")}, "others kept", again)
    check(sheet_inputs("run.html") == set(again), "sheet", sheet_inputs("run.html"))
    check(not [n for n in os.listdir(".") if n.endswith(".journal")]
          and "rows.csv" in os.listdir("run_files"), "journals left", os.listdir("."))

    environment = slow_photos()
    options = ["-j", "2", "-o", "slow", "--report", "slow.csv", "--sheet", "slow.html", "in"]
    killed = subprocess.Popen([KIVBALANCE] + classic(options), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment)
    first = killed.stdout.readline()
    check(first.startswith(b"ok "), "first line", first)
    killed.send_signal(signal.SIGSTOP)
    wait_stopped(killed.pid)
    killed.send_signal(signal.SIGKILL)
    printed, _ = killed.communicate()
    done = {line.split()[1] for line in (first + printed).decode().splitlines()
            if line.startswith("ok ")}
    check(os.path.exists(".slow.csv.journal") and not os.path.exists("slow.csv"),
          "the killed run's journal", os.listdir("."))
    result = balance("--skip-existing", *options, env=environment)
    rows = read_report("slow.csv")
    check(set(rows) == set(files_below("in")), "rows after the resume", sorted(rows))
    for name in done:
        check(rows[name]["status"] == "ok" and rows[name]["est_red"] != ""
              and rows[name]["output"] != "", "row of %s, done before the kill" % name, rows[name],
              result.stdout)
    check(sheet_inputs("slow.html") == set(rows), "the sheet after the resume")
    check(not os.path.exists(".slow.csv.journal")
          and not os.path.exists("slow_files/.rows.csv.journal"), "journals left")


def cancel_sets():
    """The keys of this user's System V semaphore sets."""
    listed = run(["ipcs", "-s"]).stdout.split("\n")
    user = pwd.getpwuid(os.geteuid()).pw_name
    return {int(f[0], 16) for f in (line.split() for line in listed)
            if len(f) >= 3 and f[0].startswith("0x") and f[2] == user}


def test_killed_run():
    """A run killed with its workers (SIGKILL: nothing of theirs could clean
    up) leaves its folders and its workers' cancellation sets; the next run
    removes them."""
    environment = slow_photos()
    killed = subprocess.Popen([KIVBALANCE, "-j", "2", "-o", "out", "in"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment)
    first = killed.stdout.readline()
    check(first.startswith(b"ok "), "first line", first)
    killed.send_signal(signal.SIGSTOP)
    wait_stopped(killed.pid)
    workers = workers_of(killed.pid)
    check(workers, "no workers")
    keys = set()
    for pid in workers:
        folder = os.stat("/proc/%d/cwd" % pid)
        keys.add(((pid & 0xff) << 24) | ((folder.st_dev & 0xff) << 16) | (folder.st_ino & 0xffff))
    # The workers before kivbalance: killed after it, they could read the
    # end of their jobs and end cleanly, removing their sets, before their
    # own SIGKILL came. Stopped, kivbalance does nothing in between.
    for pid in workers + [killed.pid]:
        os.kill(pid, signal.SIGKILL)
    killed.communicate()
    for pid in workers:
        wait_until(pid, lambda threads: False, "the end")
    check(keys & cancel_sets(), "no set left to remove", keys, cancel_sets())
    check(os.listdir("tmp") != [], "no folder left to remove")
    balance("-o", "later", "in/p00.jpg", env=environment)
    check(os.listdir("tmp") == [], "folders left", os.listdir("tmp"))
    # A process whose working folder cannot be looked at might use a set of
    # its id's low byte: the host's rule keeps those.
    opaque = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            os.stat("/proc/%s/cwd" % entry)
        except FileNotFoundError:
            pass
        except OSError:
            opaque.add(int(entry) & 0xff)
    left = {key for key in keys & cancel_sets() if key >> 24 not in opaque}
    check(not left, "sets left", left)
    # The outputs written before the kill are recorded by the resume that
    # skips them, so that they are never taken for photos.
    done = files_below("out")
    check(done and not os.path.exists("out/" + RECORD), "outputs before the kill", done)
    balance("-j", "2", "--skip-existing", "-o", "out", "in", env=environment)
    with open("out/" + RECORD) as f:
        recorded = set(f.read().split())
    check(done <= recorded, "outputs of the killed run not recorded", done, recorded)
    result = balance("--estimate-only", "--report", "again.csv", "out", code=1,
                     env=environment)
    check("no photos found in 'out'" in result.stderr, "outputs taken for photos", result.stderr)


def test_script_lines():
    """The balance script's lines reach a reader as they are printed: a
    worker ended while saving has already given its offsets."""
    make_photos("in", {"big.png": "300x200:12"})

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    worker = subprocess.Popen([KIVHOST, "-q", SCRIPT, "in/big.png", "out.ppm"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=small_files)
    stdout, stderr = worker.communicate()
    # Killed by the limit, kivhost could not remove its cancellation set:
    # remove it here (its key is the C library's ftok(".", pid)) so the test
    # leaves none.
    key = ctypes.CDLL(None, use_errno=True).ftok(b".", worker.pid) & 0xffffffff
    subprocess.run(["ipcrm", "-S", "0x%08x" % key], capture_output=True)
    check(worker.returncode == -signal.SIGXFSZ, "the save was not ended by the size limit",
          worker.returncode, stderr)
    check("offsets: red " in stdout, "the offsets stayed in the buffer", stdout)
    check(not os.path.exists("out.ppm"), "a partial output", os.listdir("."))


def test_lines():
    """A line per photo on standard output whatever standard error is (a
    terminal here, which also gets the progress line); -v adds the
    estimate and the seconds, -q leaves only the failure."""
    make_tree("in")
    plain = balance("-o", "out", "in", code=1).stdout.splitlines()
    check(len(plain) == len(TREE) + 1, "a line per photo", plain)
    master, terminal = pty.openpty()
    with open("run.log", "w") as log:
        ended = subprocess.run([KIVBALANCE] + classic(["-o", "again", "in"]), stdout=log,
                               stderr=terminal)
    os.close(terminal)
    shown = b""
    # Once the program has ended, reading the terminal gives what is left,
    # then an error.
    while select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    check(ended.returncode == 1, "exit", ended.returncode, shown)
    with open("run.log") as log:
        logged = log.read().splitlines()
    check(sorted(logged) == sorted(line.replace("out/", "again/") for line in plain),
          "the log lists every photo", logged, plain)
    check(b"balancing: " in shown and ("failed " + DAMAGED).encode() in shown,
          "the terminal's progress and failure", shown)
    for options, pattern in [
            (["-v"], r"ok (.+) -> out/\1 (\(-?\d+, -?\d+, -?\d+\)) estimate \2 \d+\.\d\d s"
                     r"(; marked: large correction)?$"),
            (["--verbose"], r"ok (.+) -> out/\1 (\(-?\d+, -?\d+, -?\d+\)) estimate \2 \d+\.\d\d s"
                            r"(; marked: large correction)?$"),
            (["-q"], None)]:
        lines = balance(*options, "-o", "out", "in", code=1).stdout.splitlines()
        failures = [line for line in lines if line.startswith("failed ")]
        check(len(failures) == 1 and failures[0].startswith("failed %s: " % DAMAGED),
              "the failure with %s" % options, lines)
        others = [line for line in lines if line not in failures]
        if pattern is None:
            check(others == [], "-q printed more than failures", lines)
            continue
        check(len(others) == len(TREE) and all(re.match(pattern, line) for line in others),
              "lines with %s" % options, lines)


def test_folders():
    """The report's and the sheet's folders are made, or the run is
    refused before any photo starts; -o inside the input tree is left out
    of the search, and said once."""
    make_photos("in", {"x.png": "20x10:10", "sub/y.jpg": "16x16:-10"})
    balance("--report", "reports/deep/run.csv", "--sheet", "pages/a/sheet.html", "-o", "o1",
            "in")
    check(len(read_report("reports/deep/run.csv")) == 2, "report")
    check(os.path.isfile("pages/a/sheet.html") and len(files_below("pages/a/sheet_files")) == 7
          and os.path.isfile("pages/a/sheet_files/rows.csv"), "sheet", files_below("pages"))
    with open("plain", "w") as f:
        f.write("a file\n")
    for options in (["--report", "plain/run.csv"], ["--sheet", "plain/sheet.html"]):
        result = balance(*options, "-o", "o2", "in", code=1)
        check("cannot make" in result.stderr and result.stdout == "" and not os.path.exists("o2"),
              "refused with %s" % options, result.stdout, result.stderr)
    # An output folder that cannot be made or written: one refusal, no photo.
    unwritable = [("plain/out", "cannot make 'plain/out': Not a directory")]
    if os.geteuid() != 0:
        os.mkdir("closed", 0o555)
        unwritable.append(("closed", "cannot write in 'closed': Permission denied"))
    for folder, message in unwritable:
        result = balance("-o", folder, "in", code=1)
        check(result.stderr == "kivbalance: %s\n" % message and result.stdout == "",
              "refused -o " + folder, result.stdout, result.stderr)
    note = "kivbalance: the output folder 'in/balanced' is left out of the search for photos\n"
    for run_number in range(2):
        result = balance("-o", "in/balanced", "--sheet", "in/sheet.html", "--report", "r.csv",
                         "in")
        check(result.stderr.count(note) == run_number, "note in run %d" % run_number,
              result.stderr)
        check(set(read_report("r.csv")) == {"x.png", "sub/y.jpg"}, "photos of run %d" % run_number,
              read_report("r.csv"))


def test_shared_links():
    """In a sticky folder anyone may write, another user's link is not
    followed on the way to an output, the report or the sheet, as a folder
    of the path as at its end: the run is refused and nothing reaches the
    folder it points to. The saver's own links are followed."""
    if os.geteuid() != 0:
        print("skipped: only root can plant links of other users")
        sys.exit(SKIPPED)
    make_photos("in", {"x.png": "20x10:10"})
    os.mkdir("private", 0o700)
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    stranger = 4322
    for owner, name in ((stranger, "theirs"), (os.geteuid(), "mine")):
        os.symlink("../private", "shared/" + name)
        os.lchown("shared/" + name, owner, -1)
    for options in (["-o", "shared/theirs/out"], ["--report", "shared/theirs/r/run.csv"],
                    ["--report", "shared/theirs/run.csv"],
                    ["--sheet", "shared/theirs/sheet.html"]):
        result = balance(*(options if options[0] == "-o" else options + ["-o", "o"]), "in",
                         code=1)
        check("Permission denied" in result.stderr and os.listdir("private") == [],
              "followed with %s" % options, result.stdout, result.stderr, os.listdir("private"))
    balance("-o", "shared/mine/out", "--report", "shared/mine/run.csv", "in")
    check(sorted(os.listdir("private")) == ["out", "run.csv"], "own links",
          os.listdir("private"))


def test_output_record():
    """The record of earlier outputs in a walked folder says what it makes
    the walk leave out (a count, the names with -v); one that is not a
    regular file of ours is not read, and never blocks the run."""
    make_photos("in", {"a.png": "20x10:10", "b.png": "16x16:-10", "c.jpg": "12x8:5"})
    with open("in/" + RECORD, "w") as f:
        f.write("b.png\nc.jpg\n")
    note = "kivbalance: 2 files of 'in' left out as outputs of an earlier run (%s)" % RECORD
    result = balance("-o", "out", "--report", "r.csv", "in")
    check(note + "\n" in result.stderr and set(read_report("r.csv")) == {"a.png"}, "count",
          result.stderr)
    result = balance("-v", "-o", "out", "in")
    check(note + ": 'b.png', 'c.jpg'\n" in result.stderr, "names with -v", result.stderr)
    os.remove("in/" + RECORD)
    for make, why in ((lambda path: os.mkfifo(path), "not a regular file"),
                      (lambda path: os.symlink("/dev/zero", path), "a link")):
        make("in/" + RECORD)
        result = balance("-o", "out", "--report", "r.csv", "in", timeout=60)
        check("kivbalance: '%s/in/%s' is not read: %s\n" % (os.getcwd(), RECORD, why)
              in result.stderr or "kivbalance: 'in/%s' is not read: %s\n" % (RECORD, why)
              in result.stderr, why, result.stderr)
        check(set(read_report("r.csv")) == {"a.png", "b.png", "c.jpg"}, why + ": photos")
        os.remove("in/" + RECORD)


def test_earlier_outputs():
    """Outputs of an earlier run in place, whatever their suffix or format,
    are not photos of a later run; the photos themselves still are."""
    cases = [
        (["--suffix", "-wb"], []),
        ([], ["--suffix", "-x"]),
        (["--format", "png"], []),
        (["-o", "in/kept"], []),
    ]
    for first, second in cases:
        shutil.rmtree("in", ignore_errors=True)
        make_photos("in", {"x.png": "20x10:10", "sub/y.jpg": "16x16:-10"})
        balance(*first, "in")
        before = files_below("in")
        balance(*second, "--report", "second.csv", "in")
        check(set(read_report("second.csv")) == {"x.png", "sub/y.jpg"},
              "photos after %s" % first, read_report("second.csv"))
        check(len(files_below("in") - before) <= 2, "outputs after %s, %s" % (first, second),
              sorted(files_below("in") - before))


# One photo balanced by the white-balance plug-in's commands alone, as the
# contract of a gain method states it, with none of kivbalance's Lua: the
# gains estimated (kept to four decimals, as reports write them) or given,
# applied at the strength, the metadata and resolution carried over.
PLAIN_BALANCE = """local input, output, method, strength, given = ...
local picture = assert(LoadBitmap(input))
local gains = {}
if given ~= "" then
  for value in given:gmatch("[^,]+") do gains[#gains + 1] = tonumber(value) end
else
  local estimate = assert(GetAutoWhite(picture, { method = method }))
  for c = 1, 3 do gains[c] = tonumber(string.format("%.4f", estimate[c])) end
end
local balanced = assert(WhiteBalance(picture, gains, { strength = tonumber(strength) }))
balanced:setMetadata(picture:metadata())
balanced:setResolution(picture:resolution())
assert(SaveBitmap(balanced, output))
"""


def same_as_plain(source, output, method="auto", strength=1, given=""):
    """Whether kivbalance's output is the bytes of the plug-in's commands
    on that photo with those options."""
    os.makedirs("alone", exist_ok=True)
    alone = os.path.join("alone", output.replace("/", "_"))
    lua(PLAIN_BALANCE, source, alone, method, str(strength), given)
    return filecmp.cmp(alone, output, shallow=False)


def gains(row, prefix=""):
    values = [row[prefix + c] for c in ("red", "green", "blue")]
    check(all(re.match(r"^\d+\.\d{4}$", v) for v in values), "gains to four decimals", row)
    return tuple(float(v) for v in values)


def test_gains():
    """The gain methods, auto by default: each photo the bytes of the
    plug-in's own commands with the same options, the report's method and gains to
    four decimals, --strength, --gains, series by geometric means, and
    --offsets-from with a report of either kind."""
    photos = {"a.png": "30x20:10", "b.jpg": "24x16:-20", "c.ppm": "12x12:30"}
    make_photos("in", photos)
    result = run([KIVBALANCE, "-o", "auto", "--report", "auto.csv", "in"])
    check(result.returncode == 0, "default run", result.stderr)
    rows = read_report("auto.csv")
    estimates = {}
    for name in photos:
        row = rows[name]
        check(row["status"] == "ok" and row["method"] == "auto", name, row)
        estimates[name] = gains(row, "est_")
        check(gains(row) == estimates[name], "applied is the estimate", row)
        large = any(g > 1.5 or g < 0.67 for g in estimates[name])
        low = float(row["confidence"]) < LOW_CONFIDENCE
        marks = ", ".join(m for m, on in (("large correction", large), ("low confidence", low))
                          if on)
        check(row["marked"] == ("yes" if marks else ""), "marked " + name, row)
        check("ok %s -> auto/%s (%s, %s, %s)%s" % ((name, name) + tuple(
            row[c] for c in ("red", "green", "blue")) + ("; marked: " + marks if marks else "",))
            in result.stdout.splitlines(), "line of " + name, result.stdout)
        check(same_as_plain(os.path.join("in", name), os.path.join("auto", name)),
              name + " differs from the plug-in's own result")

    balance("--method", "grey-world", "--strength", "0.5", "-o", "half", "--report", "half.csv",
            "in")
    for name, row in read_report("half.csv").items():
        check(gains(row) == tuple(float("%.4f" % (e ** 0.5)) for e in gains(row, "est_")),
              "applied at half strength", row)
        check(same_as_plain(os.path.join("in", name), os.path.join("half", name), "grey-world",
                            0.5), name + " at half strength")
    balance("--gains", "1.2,1,0.8", "--strength", "0.5", "-o", "given", "in")
    for name in photos:
        check(same_as_plain(os.path.join("in", name), os.path.join("given", name), strength=0.5,
                            given="1.2,1,0.8"), name + " with given gains")

    balance("--method", "auto", "--series", "same", "-o", "same", "--report", "same.csv", "in")
    mean = tuple(float("%.4f" % math.exp(sum(math.log(e[c]) for e in estimates.values()) / 3))
                 for c in range(3))
    text = ",".join("%.4f" % g for g in mean)
    for name, row in read_report("same.csv").items():
        check(gains(row, "est_") == estimates[name] and gains(row) == mean, "series", row, mean)
        check(same_as_plain(os.path.join("in", name), os.path.join("same", name), given=text),
              name + " of the series")

    balance("--method", "auto", "--offsets-from", "auto.csv", "-o", "again", "--report",
            "again.csv", "in")
    same_trees("auto", "again")
    check({row["method"] for row in read_report("again.csv").values()} == {"auto"}, "method")
    balance("--method", "offsets", "--estimate-only", "--report", "offsets.csv", "in")
    result = run([KIVBALANCE, "--offsets-from", "offsets.csv", "--report", "classic.csv", "-o",
                  "classic", "in"])
    check(result.returncode == 0, "offsets from a report", result.stderr)
    for name, row in read_report("classic.csv").items():
        check(row["method"] == "offsets" and offsets(row) is not None, "classic", row)
    for options, message in [(["--method", "grey-world", "--offsets-from", "auto.csv"],
                              "are by auto, not grey-world"),
                             (["--strength", "0.5", "--offsets-from", "offsets.csv"],
                              "are offsets: --strength is for gains")]:
        result = run([KIVBALANCE] + options + ["-o", "x", "in"])
        check(result.returncode == 2 and message in result.stderr and
              "Try 'kivbalance --help'" in result.stderr and not os.path.exists("x"),
              "a report of another method", options, result.stderr)


def test_names():
    """File names that look like the worker's lines, escapes or records
    are only names: each photo gets its own outcome and message, also when
    one worker does them all in turn."""
    forged = "bad\nautobalance: forged\nkivbalance-result 1\nstatus=ok\n\n.jpg"
    good = {"good\nautobalance: x.png": "20x10:10", "back\\nslash\\x41.png": "12x12:-5",
            "ctl\x01=\u00e9.ppm": "9x9:20"}
    make_photos("in", good)
    for name in (forged, "z-damaged.jpg"):
        with open(os.path.join("in", name), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 this is no photo")
    result = balance("-j", "1", "-o", "out", "--report", "report.csv", "in", code=1)
    rows = read_report("report.csv")
    check(set(rows) == set(good) | {forged, "z-damaged.jpg"}, "rows", sorted(rows))
    bad = rows[forged]
    # Messages name a file quoted, its control characters escaped.
    shown = "in/%s" % forged.replace("\n", "\\n")
    check(bad["status"] == "failed" and "/%s'" % shown in bad["message"]
          and bad["message"].count("forged") == 1, "the forged name's own message", bad)
    # Each photo's line is one line: a name that could break it or reach the
    # terminal as a command is quoted and escaped, the others are shown bare.
    lines = result.stdout.splitlines()
    check(len(lines) == 5 and not re.search("[\x00-\x08\x0b-\x1f\x7f]", result.stdout),
          "lines", lines)
    check("failed '%s': " % forged.replace("\n", "\\n") in result.stdout, "forged line", lines)
    check("ok 'back\\\\nslash\\\\x41.png' -> 'out/back\\\\nslash\\\\x41.png' (" in result.stdout and
          "ok 'ctl\\x01=\u00e9.ppm' -> 'out/ctl\\x01=\u00e9.ppm' (" in result.stdout and
          "failed z-damaged.jpg: cannot " in result.stdout, "quoted only where needed", lines)
    other = rows["z-damaged.jpg"]
    check(other["status"] == "failed" and "'in/z-damaged.jpg'" in other["message"]
          and "forged" not in other["message"], "the other photo's message", other)
    os.makedirs("alone")
    for name in good:
        check(rows[name]["status"] == "ok", "row of %r" % name, rows[name])
        reference(os.path.join("in", name), os.path.join("alone", "x" + name[-4:]))
        check(filecmp.cmp(os.path.join("alone", "x" + name[-4:]), os.path.join("out", name),
                          shallow=False), "%r differs from kivhost's own result" % name)


def fake_kivbalance(before_load):
    """A copy of kivbalance (which runs the kivhost and the worker found
    beside itself) beside a worker that runs the Lua line `before_load`, with
    the photo's path in `path`, before each photo is loaded."""
    os.makedirs("fake/kivbalance-worker")
    build = os.path.dirname(KIVBALANCE)
    shutil.copy(KIVBALANCE, "fake/")
    for name in os.listdir(build):
        if name.startswith("lib") and ".so" in name or name == os.path.basename(KIVHOST):
            os.symlink(os.path.join(build, name), os.path.join("fake", name))
    worker = os.path.join(build, "kivbalance-worker", "worker.lua")
    with open("fake/kivbalance-worker/worker.lua", "w") as f:
        f.write("""local load = LoadBitmap
function LoadBitmap(path)
  %s
  return load(path)
end
dofile(%r)
""" % (before_load, worker))
    return "fake/" + os.path.basename(KIVBALANCE)


def test_worker_killed_from_outside():
    """A worker killed by SIGKILL while others work, as the kernel's OOM
    killer kills one, costs no photo: the run goes on with one worker fewer
    at once and the photo is done again; killed again with one worker left,
    it fails."""
    photos = {"a.png": "30x20:10", "b-once.png": "20x20:5", "c.jpg": "24x16:-10",
              "d-always.jpg": "16x16:0", "e.ppm": "10x12:30", "f.png": "12x9:-5"}
    make_photos("in", photos)
    balance("-o", "plain", "in")
    fake = fake_kivbalance("""if path:find("always", 1, true) or (path:find("once", 1, true) and
      not io.open(%r)) then io.open(%r, "w"):close() os.execute("kill -KILL $PPID") end""" % (
        os.path.abspath("killed-once"), os.path.abspath("killed-once")))
    result = run([fake] + classic(["-j", "3", "-o", "out", "--report", "report.csv", "in"]))
    check(result.returncode == 1, "exit %d" % result.returncode, result.stderr)
    rows = read_report("report.csv")
    check(rows["d-always.jpg"]["status"] == "failed" and
          rows["d-always.jpg"]["message"] == "ended by signal 9 (Killed)", rows["d-always.jpg"])
    for name in photos:
        if name != "d-always.jpg":
            check(rows[name]["status"] == "ok", name, rows[name])
            check(filecmp.cmp(os.path.join("plain", name), os.path.join("out", name),
                              shallow=False), name + " differs from an undisturbed run")
    fewer = "kivbalance: a worker was killed from outside (out of memory?): going on with %d " \
            "at once, its photo again"
    check(fewer % 2 in result.stderr and fewer % 1 in result.stderr, "fewer at once",
          result.stderr)


def test_closed_output():
    """Standard output closed by its reader (| head) ends the run as SIGPIPE
    ends any filter: the photos running are cancelled, no new one starts,
    the report is written, the workers and their folders are gone."""
    make_photos("in", {"p%02d.png" % i: "64x48:%d" % (i - 10) for i in range(20)})
    os.makedirs("tmp")
    environment = dict(os.environ, TMPDIR=os.path.abspath("tmp"))
    process = subprocess.Popen([KIVBALANCE] + classic(["-j", "1", "-o", "out", "--report",
                                                       "run.csv", "in"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    first = process.stdout.readline()
    process.stdout.close()
    try:
        stderr = process.communicate(timeout=60)[1].decode()
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("the run went on after its output was closed")
    check(first.startswith(b"ok p00.png -> "), "first line", first)
    check(process.returncode == -signal.SIGPIPE, "ended by %d" % process.returncode, stderr)
    check(len(files_below("out")) < 20, "every photo done", files_below("out"))
    rows = read_report("run.csv")
    check(rows["p00.png"]["status"] == "ok", "report", rows)
    check(os.listdir("tmp") == [], "worker folders left", os.listdir("tmp"))
    check(not any(n.startswith(".kivsave-") for n in os.listdir("out")), "temporary files left")


def test_worker_ends():
    """A worker that ends in the middle of a photo (killed, crashed) costs
    that photo only: the next photo gets a new worker."""
    photos = {"a.png": "30x20:10", "b-crash.png": "20x20:5", "c.jpg": "24x16:-10",
              "d-crash.jpg": "16x16:0", "e.ppm": "10x12:30"}
    make_photos("in", photos)
    balance("-o", "plain", "in")
    fake = fake_kivbalance("""if path:find("crash", 1, true) then os.execute("kill -KILL $PPID") end""")
    os.makedirs("tmp")
    environment = dict(os.environ, TMPDIR=os.path.abspath("tmp"))
    result = run([fake] + classic(["-j", "1", "-o", "out", "--report", "report.csv", "in"]),
                 env=environment)
    check(result.returncode == 1, "exit %d" % result.returncode, result.stderr)
    rows = read_report("report.csv")
    for name in photos:
        if "crash" in name:
            check(rows[name]["status"] == "failed"
                  and rows[name]["message"] == "ended by signal 9 (Killed)", name, rows[name])
        else:
            check(rows[name]["status"] == "ok", name, rows[name])
            check(filecmp.cmp(os.path.join("plain", name), os.path.join("out", name),
                              shallow=False), name + " differs from an undisturbed run")
    check(files_below("out") == {n for n in photos if "crash" not in n}, "outputs",
          files_below("out"))
    check(os.listdir("tmp") == [], "worker folders left", os.listdir("tmp"))


def lua(source, *args):
    """Runs a Lua chunk in kivhost; its standard output."""
    result = run([KIVHOST, "-q", "-"] + list(args), input=source)
    check(result.returncode == 0, "kivhost script failed", source, result.stderr)
    return result.stdout


def test_save_options():
    """Metadata kept, or dropped with --no-metadata, and --quality: the
    bytes kivhost's script writes with the same options."""
    make_photos("in", {"plain.jpg": "48x32:15"})
    lua("""local p = assert(LoadBitmap(arg[1]))
           p:setMetadata({xmp = "<x:xmpmeta>kiv test</x:xmpmeta>"})
           p:setResolution(300)
           assert(SaveBitmap(p, arg[2]))""", "in/plain.jpg", "in/tagged.jpg")
    os.remove("in/plain.jpg")
    with open("in/tagged.jpg", "rb") as f:
        check(b"kiv test" in f.read(), "the source holds no XMP")
    for name, options in [("kept", []), ("bare", ["--no-metadata"]),
                          ("q40", ["--quality", "40"]), ("s420", ["--subsampling", "420"])]:
        balance(*options, "-o", name, "in")
        reference("in/tagged.jpg", name + "-alone.jpg", *options)
        check(filecmp.cmp(name + "-alone.jpg", name + "/tagged.jpg", shallow=False),
              name + " differs from kivhost's result")
    with open("bare/tagged.jpg", "rb") as f:
        check(b"kiv test" not in f.read(), "--no-metadata wrote the XMP")
    check(os.path.getsize("q40/tagged.jpg") < os.path.getsize("kept/tagged.jpg"), "quality")
    check(os.path.getsize("s420/tagged.jpg") < os.path.getsize("kept/tagged.jpg"), "subsampling")


def test_usage():
    """Usage errors exit 2 with a message and write nothing."""
    make_photos("in", {"x.png": "20x10:10", "y.jpg": "8x8:0"})
    make_photos("other", {"x.png": "8x8:5"})
    cases = [
        (["in/x.png", "other/x.png"], "have one relative path 'x.png'"),
        (["--report", "in/x.png", "in"], "the report 'in/x.png' would replace an input"),
        (["--report", "in/x_balanced.png", "in"], "would replace an output"),
        (["-o", "out", "--report", "out/y.jpg", "in"], "would replace an output"),
        (["--suffix", "", "in"], "would replace an input"),
        (["-o", "in", "in"], "would replace an input"),
        (["--format", "png", "--suffix", "", "in/x.png"], "would replace an input"),
        (["--shard", "0/3", "in"], "--shard takes K/N with 1 <= K <= N, not '"),
        (["--shard", "4/3", "in"], "--shard takes K/N with 1 <= K <= N, not '"),
        (["--shard", "1/0", "in"], "--shard takes K/N with 1 <= K <= N, not '"),
        (["--shard", "2", "in"], "--shard takes K/N with 1 <= K <= N, not '"),
        (["--series", "smooth=4", "in"], "W odd"),
        (["--series", "smooth=1", "in"], "W odd"),
        (["--series", "daily", "in"], "--series takes 'same' or"),
        (["--series", "same", "--shard", "1/2", "in"], "needs --offsets-from"),
        (["--offsets", "1,2", "in"], "--offsets takes three integers -255..255 R,G,B, not '1,2'"),
        (["--offsets", "1,2,3", "--series", "same", "in"], "--offsets goes with"),
        (["--offsets", "1,2,3", "--estimate-only", "in"], "--offsets goes with"),
        (["--offsets", "256,0,0", "in"], "--offsets takes three"),
        (["--offsets", "1,2,3,4", "in"], "--offsets takes three"),
        (["--estimate-only", "--series", "same", "in"], "--estimate-only goes with"),
        (["--estimate-only", "--offsets-from", "r.csv", "in"], "--estimate-only goes with"),
        (["--method", "daylight", "in"], "--method takes one of auto, grey-world"),
        (["--strength", "1.5", "in"], "--strength takes a number 0..1, not '1.5'"),
        (["--strength", "0.5", "--method", "offsets", "in"], "--strength goes with a gain"),
        (["--gains", "1,0,1", "in"], "--gains takes three positive numbers R,G,B, not '1,0,1'"),
        (["--gains", "1,1", "--method", "auto", "in"], "--gains takes three positive numbers"),
        (["--gains", "1,1,1", "--method", "offsets", "in"], "--gains goes with a gain method"),
        (["--offsets", "1,2,3", "--method", "auto", "in"], "--offsets goes with --method offsets"),
        (["--gains", "1,1,1", "--offsets", "1,2,3", "in"], "exclude each other"),
        (["--gains", "1,1,1", "--series", "same", "in"], "--gains goes with none of"),
        (["--quality", "101", "in"], "--quality takes an integer 1..100, not '101'"),
        (["--quality=0", "in"], "--quality takes an integer 1..100, not '0'"),
        (["--format", "gif", "in"], "--format takes one of png, "),
        (["-j", "0", "in"], "-j takes an integer 1..4096, not '0'"),
        (["--jobs", "../album", "in"], "--jobs takes an integer 1..4096, not '../album'"),
        (["-o", "", "in"], "-o takes a folder, not ''"),
        (["--fast", "in"], "unknown option '--fast'"),
        (["--fast=3", "in"], "unknown option '--fast'"),
        (["--quiet=3", "in"], "unknown option '--quiet'"),
        (["-qx", "in"], "unknown option '-x'"),
        # A bundle that goes on after its unknown letter, behind a long option.
        (["--quiet", "-xq", "in"], "unknown option '-x'"),
        (["-x", "in"], "unknown option '-x'"),
        (["in", "--output"], "missing value after '--output'"),
        ([], "no input given"),
        (["--suffix", "x/", "in"], "--suffix takes a name without '/', not 'x/'"),
        (["--suffix", "/../y", "in"], "--suffix takes a name without"),
        (["-o", "in/x.png", "in"], "the output folder 'in/x.png' is not a folder"),
        (["--subsampling", "422", "in"], "--subsampling takes 420 or 444, not '422'"),
        (["--sheet-size", "8", "in"], "--sheet-size takes an integer 16..4096, not '8'"),
        (["--sheet", "pages/", "in"], "--sheet takes a file name, not 'pages/'"),
        (["-q", "-v", "in"], "-q and -v exclude each other"),
        (["--reference", "in/x.png@1,1", "--method", "offsets", "in"],
         "--reference goes with a gain method, not offsets"),
        (["--reference", "in/x.png", "--series", "same", "in"], "--reference goes with none of"),
        (["--reference", "in/x.png", "--gains", "1,1,1", "in"], "--reference goes with none of"),
        (["--reference", "@1,2", "in"], "--reference takes FILE@X,Y[,R] or FILE, not '@1,2'"),
        (["--decisions", "d.csv", "--estimate-only", "in"], "--decisions goes with no"),
    ]
    for args, message in cases:
        result = balance(*args, code=2)
        check(result.stderr.startswith("kivbalance: ") and result.stdout == "" and
              result.stderr.split("\n")[1:] == ["Try 'kivbalance --help' for more information.", ""]
              and message in result.stderr.split("\n")[0], "message for %s" % args, result.stderr)
    check(files_below("in") == {"x.png", "y.jpg"}, "written", files_below("in"))
    check(files_below("other") == {"x.png"} and not os.path.exists("out"), "written",
          files_below("other"))
    lua_line = run([KIVHOST, "--version"]).stdout.splitlines()[1]
    check(balance("--version").stdout == "kivbalance %s\n%s\n" % (os.environ["KIV_VERSION"],
                                                                   lua_line), "version",
          balance("--version").stdout)
    check(balance("--help").stdout.startswith("usage: kivbalance"), "help")
    check(balance("-h").stdout == balance("--help").stdout, "-h")


ADOBE_RGB = "/usr/share/color/icc/colord/AdobeRGB1998.icc"


def mean_step(a, b):
    """The mean difference of two pictures' samples, in codes."""
    pairs = list(zip(a.convert("RGB").tobytes(), b.convert("RGB").tobytes()))
    return sum(abs(x - y) for x, y in pairs) / len(pairs)


def test_profiles():
    """A photo in Adobe RGB (profile embedded) is balanced in its own space:
    brought back to sRGB it matches the same scene balanced as an sRGB photo,
    its output keeps its profile, and its contact-sheet thumbnails are shown
    in sRGB; a photo whose profile cannot be used is balanced as sRGB, and
    kivbalance says why."""
    from PIL import Image, ImageCms
    os.makedirs("in")
    # Patches of coloured surfaces and greys under a warm light, with grain.
    import random
    grain = random.Random(5)
    scene = Image.new("RGB", (96, 64))
    patches = [(90 + i, 70 + (37 * i) % 90, 40 + (53 * i) % 100) if i % 4 else
               (170 - i, 140 - i, 100 - i) for i in range(96)]
    scene.putdata([tuple(min(255, int(v * grain.uniform(0.95, 1.05)))
                         for v in patches[y // 8 * 12 + x // 8])
                   for y in range(64) for x in range(96)])
    scene.save("in/srgb.png")
    srgb = ImageCms.createProfile("sRGB")
    adobe = ImageCms.getOpenProfile(ADOBE_RGB)
    stored = ImageCms.profileToProfile(scene, srgb, adobe, renderingIntent=1)
    with open(ADOBE_RGB, "rb") as f:
        profile = f.read()
    stored.save("in/adobe.png", icc_profile=profile)
    scene.save("in/bad.jpg", quality=95, icc_profile=b"not a profile at all" * 8)
    result = balance("--method", "auto", "--sheet", "sheet/page.html", "--report", "report.csv",
                     "-o", "out", "in")
    lines = [line for line in result.stdout.splitlines() if "bad.jpg" in line]
    check(len(lines) == 1 and lines[0].startswith("ok bad.jpg -> out/bad.jpg (") and
          ": profile not used: damaged" in lines[0], "no note", result.stdout)
    rows = read_report("report.csv")
    check(rows["bad.jpg"]["message"].startswith("profile not used: damaged") and
          rows["adobe.png"]["message"] == "", "report", rows)

    balanced = Image.open("out/adobe.png")
    check(balanced.info.get("icc_profile") == profile, "the output lost its profile")
    shown = ImageCms.profileToProfile(balanced, adobe, srgb, renderingIntent=1)
    inputs = mean_step(ImageCms.profileToProfile(stored, adobe, srgb, renderingIntent=1), scene)
    results = mean_step(shown, Image.open("out/srgb.png"))
    print("Adobe RGB photo balanced within %.2f codes of the sRGB photo's result (inputs %.2f)"
          % (results, inputs))
    check(results <= 1.5, "the Adobe RGB photo balanced to other colours", results)

    # The thumbnails: the Adobe RGB one in sRGB shows what the sRGB one shows.
    # Each photo's thumbnails are named by the FNV-1a hash of its name.
    def thumbnail(name, which):
        return Image.open("sheet/page_files/%016x-%s.jpg" % (fnv1a64(name.encode()), which))
    for which in ("before", "after"):
        as_shown = mean_step(thumbnail("adobe.png", which), thumbnail("srgb.png", which))
        as_stored = mean_step(stored if which == "before" else balanced,
                              scene if which == "before" else Image.open("out/srgb.png"))
        check(as_shown < as_stored / 2, "%s thumbnail not in sRGB" % which, as_shown, as_stored)


SKIPPED = 77


def browser(downloads=None):
    """Headless Chromium driven by Selenium, saving downloads into the
    folder `downloads`, or None when either is missing."""
    return headless.browser("profile", downloads)


def load_thumbnails(driver):
    """The page gives a card's thumbnails their source as the card comes
    near the view: those of the first card get it, then all are given
    theirs, to check them."""
    first = "document.querySelector('#photos .card img')"
    for _ in range(500):
        if driver.execute_script("return %s === null || %s.hasAttribute('src');" % (first, first)):
            break
        time.sleep(0.02)
    check(driver.execute_script("return %s === null || %s.hasAttribute('src');" % (first, first)),
          "the thumbnails in view get no source")
    driver.execute_script("document.querySelectorAll('#photos img[data-src]').forEach("
                          "function (i) { i.src = i.dataset.src; i.removeAttribute('data-src'); });")


def exif_orientation(number):
    """A big-endian EXIF block holding only the orientation."""
    return "MM\\0*\\0\\0\\0\\8\\0\\1\\1\\18\\0\\3\\0\\0\\0\\1\\0\\%d\\0\\0\\0\\0\\0\\0" % number


def test_sheet():
    """The contact sheet in a real browser: every thumbnail decodes, the
    rows are the report's, sorting and the filter work, marks follow the
    stated rule, links reach the files, and a photo the camera held on its
    side is shown upright."""
    driver = browser()
    if driver is None:
        print("skipped: the contact sheet test needs chromium, chromedriver and python3-selenium")
        sys.exit(SKIPPED)
    try:
        photos = dict(TREE)
        photos.update({"warm.jpg": "60x40:90", "cold.png": "50x40:-80",
                       "odd #1 ?x&y.png": "30x20:4", "side.jpg": "80x40:2"})
        make_photos("in", photos)
        lua("""local p = assert(LoadBitmap(arg[1]))
               p:setMetadata({exif = "%s"})
               assert(SaveBitmap(p, arg[1]))""" % exif_orientation(6), "in/side.jpg")
        with open(os.path.join("in", DAMAGED), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 this is no photo")
        balance("--sheet", "sheet/page.html", "--sheet-size", "96", "--report", "report.csv",
                "-o", "out", "in", code=1)
        rows = read_report("report.csv")
        check(os.path.isdir("sheet/page_files"), "no thumbnail folder", files_below("sheet"))
        driver.get("file://" + os.path.abspath("sheet/page.html"))

        load_thumbnails(driver)
        images = []
        for _ in range(500):
            images = driver.execute_script(
                "return Array.prototype.map.call(document.querySelectorAll('#photos img'),"
                " function (i) { return [i.alt, i.complete, i.naturalWidth, i.naturalHeight,"
                " i.closest('.card').dataset.input]; });")
            if all(image[1] for image in images):
                break
            time.sleep(0.02)
        for alt, _, width, height, name in images:
            check(width > 0 and height > 0, "%s thumbnail of %s does not decode" % (alt, name))
            check(max(width, height) <= 96, "%s thumbnail of %s is %dx%d" % (alt, name, width,
                                                                           height))
        shown = {(image[4], image[0]): image for image in images}
        ok = {n for n, r in rows.items() if r["status"] == "ok"}
        check(set(shown) == {(n, w) for n in ok for w in ("before", "after")},
              "thumbnails shown", sorted(shown))
        side = shown[("side.jpg", "after")]
        check(side[2] < side[3], "the photo on its side is not upright", side)

        def table():
            return driver.execute_script(
                "return Array.prototype.map.call(document.querySelectorAll('#photos .card'),"
                " function (r) { return [r.dataset.input, r.dataset.status,"
                " r.classList.contains('marked'), r.offsetParent !== null]; });")

        def choose(control, value):
            driver.execute_script(
                "var s = document.getElementById(arguments[0]); s.value = arguments[1];"
                " s.dispatchEvent(new Event('change'));", control, value)
            return table()

        listed = table()
        check([r[0] for r in listed] == sorted(rows), "rows", [r[0] for r in listed])
        check(all(r[1] == rows[r[0]]["status"] for r in listed), "statuses", listed)
        largest = {n: max([abs(v) for v in offsets(r) or ()] or [0]) for n, r in rows.items()}
        marked = {n for n in rows if largest[n] > 20}
        check({r[0] for r in listed if r[2]} == marked, "marks", listed, largest)
        check(0 < len(marked) < len(ok), "marks both ways", marked)
        page = driver.page_source
        check("an offset beyond &plusmn;20" in page or "an offset beyond \u00b120" in page,
              "the rule is not stated")

        by_size = sorted(sorted(rows), key=lambda n: -largest[n])
        check([r[0] for r in choose("sort", "size")] == by_size, "sorted by size")
        rank = {"failed": 0, "cancelled": 1, "skipped": 2, "ok": 3}
        by_status = sorted(sorted(rows), key=lambda n: rank[rows[n]["status"]])
        check([r[0] for r in choose("sort", "status")] == by_status, "sorted by status")
        check([r[0] for r in choose("sort", "name")] == sorted(rows), "sorted by name")
        failed = {n for n, r in rows.items() if r["status"] == "failed"}
        for value, expected in [("failed", failed), ("marked", marked),
                                ("attention", failed | marked), ("all", set(rows))]:
            check({r[0] for r in choose("filter", value) if r[3]} == expected, "filter " + value)

        # Every link reaches its file.
        links = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('#photos a'),"
            " function (a) { return a.href; });")
        check(len(links) >= 2 * len(ok), "links", links)
        for link in links:
            check(link.startswith("file://") and os.path.isfile(
                urllib.parse.unquote(link[len("file://"):])), "broken link " + link)
        choose("sort", "size")
        driver.save_screenshot(os.path.join("..", "sheet.png"))
    finally:
        driver.quit()


# A scene under a warm light: blocks of strong colours that mislead an
# estimate, and a grey patch (linear 0.18) at PATCH (x, y, width, height, as
# stored), all times CAST in linear light.
CAST = (1.4, 1.0, 0.6)
PATCH = (104, 12, 40, 40)
SCENE = """
local width, height, path, orientation = 160, 100, arg[1], tonumber(arg[2])
local cast, patch = {%r, %r, %r}, {%d, %d, %d, %d}
local blocks = {{0.5, 0.15, 0.05}, {0.4, 0.3, 0.05}, {0.1, 0.35, 0.08}, {0.6, 0.25, 0.15}}
local function code(linear)
  local v = linear <= 0.0031308 and 12.92 * linear or 1.055 * linear ^ (1 / 2.4) - 0.055
  return math.floor(math.min(1, v) * 255 + 0.5)
end
local picture = NewBitmap(width, height)
local padding = string.rep("\\0", picture:stride() - 3 * width)
for y = 0, height - 1 do
  local row = {}
  for x = 0, width - 1 do
    local colour = blocks[(math.floor(x / 20) + math.floor(y / 25)) %% 4 + 1]
    if x >= patch[1] and x < patch[1] + patch[3] and y >= patch[2] and y < patch[2] + patch[4] then
      colour = {0.18, 0.18, 0.18}
    end
    row[#row + 1] = string.char(code(colour[3] * cast[3]), code(colour[2] * cast[2]),
                                code(colour[1] * cast[1]))
  end
  picture:setRow(y, table.concat(row) .. padding)
end
if orientation ~= 1 then picture:setMetadata({exif = "%%s"}) end
assert(SaveBitmap(picture, path, {quality = 98}))
"""


def make_scene(path, orientation):
    source = SCENE % (CAST + PATCH)
    lua(source.replace("%s", exif_orientation(orientation)), path, str(orientation))


def upright_point(orientation, width, height, x, y):
    """Where the stored pixel (x, y) is seen in the upright picture, and
    the upright picture's size."""
    turned = orientation in (5, 6, 7, 8)
    size = (height, width) if turned else (width, height)
    seen = {1: (x, y), 2: (width - 1 - x, y), 3: (width - 1 - x, height - 1 - y),
            4: (x, height - 1 - y), 5: (y, x), 6: (height - 1 - y, x),
            7: (height - 1 - y, width - 1 - x), 8: (y, width - 1 - x)}[orientation]
    return seen, size


PIXELS = """
local picture = assert(LoadBitmap(arg[1]))
local x0, y0, width, height = tonumber(arg[2]), tonumber(arg[3]), tonumber(arg[4]), tonumber(arg[5])
local sums = {0, 0, 0}
for y = y0, y0 + height - 1 do
  local row = picture:getRow(y)
  for x = x0, x0 + width - 1 do
    local blue, green, red = row:byte(3 * x + 1, 3 * x + 3)
    sums[1], sums[2], sums[3] = sums[1] + red, sums[2] + green, sums[3] + blue
  end
end
local count = width * height
print(string.format("%.3f %.3f %.3f", sums[1] / count, sums[2] / count, sums[3] / count))
"""

DIFFERENCE = """
local a, b = assert(LoadBitmap(arg[1])), assert(LoadBitmap(arg[2]))
if a:width() ~= b:width() or a:height() ~= b:height() then return io.write("size") end
local largest = 0
for y = 0, a:height() - 1 do
  local ra, rb = a:getRow(y), b:getRow(y)
  for i = 1, 3 * a:width() do largest = math.max(largest, math.abs(ra:byte(i) - rb:byte(i))) end
end
local ma, mb = a:metadata(), b:metadata()
local same = true
for _, key in ipairs({"icc", "exif", "xmp", "iptc"}) do same = same and ma[key] == mb[key] end
io.write(largest, same and " metadata" or " other metadata")
"""


def mean_colour(path, x, y, width, height):
    return tuple(float(v) for v in lua(PIXELS, path, str(x), str(y), str(width),
                                       str(height)).split())


def check_decisions_applied(decisions, earlier, scenes, rejected, weakened, strength):
    """kivbalance run again with the page's decisions: a rejected photo's
    output is its input, a weakened one has the estimate to that power, a
    neutral picked on a grey patch leaves the patch grey, and the report
    keeps every photo's row, a photo not decided on skipped (--skip-existing) and its row
    as it was."""
    x, y, w, h = PATCH
    for name in scenes:
        patch = mean_colour(os.path.join("out", name), x + 4, y + 4, w - 8, h - 8)
        check(max(patch) - min(patch) > 8, "the scene %s is grey without a pick" % name, patch)
    balance("--method", "auto", "--decisions", decisions, "--skip-existing", "--sheet",
            "sheet/page.html", "--report", "report.csv", "-o", "out", "in")
    rows = read_report("report.csv")
    with open("sheet/page.html") as page:
        shown = {html.unescape(n) for n in re.findall(r'data-input="([^"]*)"', page.read())}
    check(shown == set(earlier), "the merged sheet's photos", sorted(shown))
    check(set(rows) == set(earlier), "the merged report's photos", sorted(rows), sorted(earlier))
    difference = lua(DIFFERENCE, os.path.join("in", rejected), os.path.join("out", rejected))
    check(difference == "0 metadata", "the rejected photo's output is not its input", difference)
    row = rows[weakened]
    estimate = [float(row["est_" + c]) for c in ("red", "green", "blue")]
    check(all(abs(a - e ** strength) <= 1e-4 for a, e in zip(gains(row), estimate)),
          "the weakened photo's gains", row)
    balance("--gains", ",".join(row[c] for c in ("red", "green", "blue")), "-o", "given",
            os.path.join("in", weakened))
    # The report's gains are rounded to four decimals: a code apart at most.
    difference = lua(DIFFERENCE, os.path.join("given", weakened), os.path.join("out", weakened))
    check(difference in ("0 metadata", "1 metadata"),
          "the weakened photo is not balanced by its gains", difference)
    for name in scenes:
        patch = mean_colour(os.path.join("out", name), x + 4, y + 4, w - 8, h - 8)
        check(max(patch) - min(patch) <= 3, "the grey patch of %s is not grey" % name, patch)
    kept = set(earlier) - set(scenes) - {rejected, weakened}
    check(kept == {"untouched.png"}, "photos not decided on", kept)
    for name in kept:
        columns = [k for k in earlier[name] if k != "seconds"]
        check([rows[name][k] for k in columns] == [earlier[name][k] for k in columns],
              "the row of %s, not decided on, changed" % name, rows[name], earlier[name])


def test_review():
    """The sheet as a review page in a real browser: reject, a strength and
    a neutral picked on the before picture (in the grid and in the large
    view, on photos the camera held four ways) saved as a decisions file;
    the large view's keys."""
    downloads = os.path.abspath("downloads")
    os.makedirs(downloads)
    driver = browser(downloads)
    if driver is None:
        print("skipped: the review test needs chromium, chromedriver and python3-selenium")
        sys.exit(SKIPPED)
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    try:
        quoted = 'b/with, "quotes".png'
        make_photos("in", {quoted: "40x30:-8", "plain.png": "30x20:12", "untouched.png": "24x16:30"})
        # Turned by their EXIF orientation: upright, and in the large view.
        scenes = {"cast.png": 1, "turned-3.jpg": 3, "turned-6.jpg": 6, "turned-8.jpg": 8}
        for name, orientation in scenes.items():
            make_scene(os.path.join("in", name), orientation)
        balance("--method", "auto", "--sheet", "sheet/page.html", "--report", "report.csv",
                "-o", "out", "in")
        driver.get("file://" + os.path.abspath("sheet/page.html"))
        load_thumbnails(driver)
        for _ in range(500):
            if driver.execute_script("return Array.prototype.every.call("
                                     "document.querySelectorAll('#photos img'),"
                                     " function (i) { return i.complete; });"):
                break
            time.sleep(0.02)

        def card(name):
            found = [c for c in driver.find_elements(By.CSS_SELECTOR, ".card[data-input]")
                     if c.get_attribute("data-input") == name]
            check(len(found) == 1, "cards of " + name, len(found))
            return found[0]

        def click_at(element, u, v):
            """A click at the fraction (u, v) of the element's box."""
            box = element.rect
            ActionChains(driver).move_to_element_with_offset(
                element, int((u - 0.5) * box["width"]), int((v - 0.5) * box["height"])).click(
                ).perform()

        def patch_centre(orientation):
            x, y, w, h = PATCH
            (ux, uy), (width, height) = upright_point(orientation, 160, 100, x + w // 2,
                                                      y + h // 2)
            return (ux + 0.5) / width, (uy + 0.5) / height

        card(quoted).find_element(By.CSS_SELECTOR, '[data-action="reject"]').click()
        strength = card("plain.png").find_element(By.CSS_SELECTOR, '[data-action="strength"]')
        driver.execute_script(
            "arguments[0].value = '0.5'; arguments[0].dispatchEvent(new Event('input',"
            " {bubbles: true})); arguments[0].dispatchEvent(new Event('change',"
            " {bubbles: true}));", strength)
        for name in ("cast.png", "turned-3.jpg", "turned-8.jpg"):
            click_at(card(name).find_element(By.CSS_SELECTOR, '[data-action="pick"]'),
                     *patch_centre(scenes[name]))
        check(card("cast.png").find_element(By.CSS_SELECTOR, ".spot").is_displayed(),
              "no spot where the neutral was picked")

        # The large view: the after picture first, the before one a key
        # away, previous and next, Escape back; a pick on its before picture.
        large = driver.find_element(By.ID, "large")

        def seen():
            return (driver.execute_script("return document.querySelector('#large .which')"
                                          ".textContent"),
                    large.find_element(By.CSS_SELECTOR, ".name").text,
                    large.find_element(By.TAG_NAME, "img").get_attribute("src"))

        def keys(*pressed):
            ActionChains(driver).send_keys(*pressed).perform()

        turned = card("turned-6.jpg")
        thumbnails = {w: turned.find_element(By.CSS_SELECTOR, "img." + w).get_attribute("src")
                      for w in ("before", "after")}
        turned.find_element(By.CSS_SELECTOR, '[data-action="open"]').click()
        check(large.is_displayed() and seen() == ("after", "turned-6.jpg", thumbnails["after"]),
              "the large view", seen())
        keys(Keys.SPACE)
        check(seen() == ("before", "turned-6.jpg", thumbnails["before"]), "before", seen())
        picture = large.find_element(By.TAG_NAME, "img")
        for _ in range(100):
            if picture.rect["width"] > turned.find_element(By.CSS_SELECTOR, "img.before").rect[
                    "width"]:
                break
            time.sleep(0.02)
        click_at(picture, *patch_centre(6))
        keys(Keys.ARROW_RIGHT)
        check(seen()[1] == "turned-8.jpg", "next", seen())
        keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT)
        check(seen()[1] == "turned-3.jpg", "previous", seen())
        keys(Keys.ESCAPE)
        check(not large.is_displayed(), "Escape leaves the large view")
        driver.execute_script("window.scrollTo(0, 0);")
        driver.save_screenshot(os.path.join("..", "review.png"))

        driver.find_element(By.CSS_SELECTOR, '[data-action="save"]').click()
        saved = os.path.join(downloads, "page-decisions.csv")
        for _ in range(500):
            if os.path.isfile(saved):
                break
            time.sleep(0.02)
        check(os.listdir(downloads) == ["page-decisions.csv"], "downloads",
              os.listdir(downloads))
        with open(saved, newline="") as f:
            text = f.read()
        check(text.startswith("input,decision,strength,x,y,r\r\n"), "decisions header", text)
        rows = list(csv.DictReader(io.StringIO(text, newline="")))
        check([r["input"] for r in rows] == sorted(["plain.png", quoted] + list(scenes)),
              "decided photos", text)
        decided = {r["input"]: r for r in rows}
        check([decided[quoted][k] for k in ("decision", "strength", "x", "y", "r")] ==
              ["reject", "1.00", "", "", ""], "reject", text)
        check([decided["plain.png"][k] for k in ("decision", "strength", "x", "y", "r")] ==
              ["keep", "0.50", "", "", ""], "strength", text)
        x, y, w, h = PATCH
        for name in scenes:
            row = decided[name]
            at = int(row["x"]), int(row["y"])
            check(row["decision"] == "keep" and row["strength"] == "1.00" and row["r"] == "1" and
                  x + 2 <= at[0] < x + w - 2 and y + 2 <= at[1] < y + h - 2,
                  "the neutral picked on %s is not on its grey patch" % name, row, PATCH)
        check_decisions_applied(saved, read_report("report.csv"), scenes, quoted, "plain.png", 0.5)
    finally:
        driver.quit()


def test_review_rerun():
    """The decisions the review case saved in the browser, applied by a
    re-run over its photos: the rejected photo is its input, the one at
    half strength has the gains to that power, each picked neutral comes
    out grey, and the report and the sheet keep every row. The review case
    runs first (a ctest fixture); without a browser it skipped, and so does
    this one."""
    review = os.path.abspath(os.path.join("..", "..", "review", "work"))
    saved = os.path.join(review, "downloads", "page-decisions.csv")
    if not os.path.isfile(saved):
        print("skipped: the review case saved no decisions (it needs a browser)")
        sys.exit(SKIPPED)
    os.chdir("..")
    shutil.rmtree("work")
    shutil.copytree(review, "work", symlinks=True)
    os.chdir("work")
    earlier = read_report("report.csv")
    with open("downloads/page-decisions.csv", newline="") as f:
        decided = {r["input"]: r for r in csv.DictReader(f)}
    balance("--method", "auto", "--decisions", "downloads/page-decisions.csv", "--skip-existing",
            "--sheet", "sheet/page.html", "--report", "report.csv", "-o", "out", "in")
    rows = read_report("report.csv")
    check(set(rows) == set(earlier) and all(r["status"] == "ok" for r in rows.values()),
          "rows after the re-run", rows)
    check(sheet_inputs("sheet/page.html") == set(rows), "the sheet's photos")
    for name, decision in decided.items():
        row = rows[name]
        if decision["decision"] == "reject":
            with open(os.path.join("in", name), "rb") as a, open(row["output"], "rb") as b:
                check(a.read() == b.read(), "rejected %r is not its input" % name)
            check(row["red"] == "", "a rejected photo's correction", row)
        elif decision["x"] != "":
            grey = pixels(row["output"], int(decision["x"]), int(decision["y"]))
            check(max(grey) - min(grey) <= 4, "the neutral of %s is not grey" % name, grey, row)
        else:
            strength = float(decision["strength"])
            check(gains(row) == tuple(float("%.4f" % (e ** strength))
                                      for e in gains(earlier[name], "est_")),
                  "the strength of " + name, row)


if __name__ == "__main__":
    shutil.rmtree("work", ignore_errors=True)
    os.makedirs("work")
    os.chdir("work")
    globals()["test_" + sys.argv[5]]()
