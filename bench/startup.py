"""Start-up of kivhost on an empty script: the median wall time of many runs,
interleaved with a reference kivhost when one is given (an older build, say),
and the shared libraries each loads at start.
    startup.py KIVHOST [REFERENCE_KIVHOST] [RUNS]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def libraries(program):
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return sum(1 for line in listing.splitlines() if "=>" in line or line.strip().startswith("/"))


def main():
    programs = [sys.argv[1]]
    if len(sys.argv) > 2 and sys.argv[2]:
        programs.append(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
        script.write("-- empty\n")
    try:
        times = [[] for _ in programs]
        for _ in range(runs):
            for k, program in enumerate(programs):
                start = time.perf_counter()
                subprocess.run([program, script.name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                times[k].append(time.perf_counter() - start)
    finally:
        os.unlink(script.name)
    print("\nStart-up, an empty script (median of %d interleaved runs)" % runs)
    medians = [statistics.median(t) * 1e3 for t in times]
    for program, median in zip(programs, medians):
        print("  %-50s %6.2f ms, %d libraries at start" % (program, median, libraries(program)))
    if len(programs) > 1:
        ratio = medians[0] / medians[1]
        print("  kivhost / reference %.3f   <= 1.1 %s" % (ratio, "met" if ratio <= 1.1 else "MISSED"))


main()
