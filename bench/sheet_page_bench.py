"""The contact sheet's review page at 10,000 photos in headless Chromium.

kivbalance balances that many small generated photos with --sheet; the page
is then opened, sorted by size of correction, filtered to the marked photos
and its large view shown, each the median of a few rounds. The peer in the
same run is the same page with its script taken out: the ratio of the two
openings is what the script adds.

    sheet_page_bench.py BUILD [PHOTOS [ROUNDS]]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "Tests", "kivbalance"))
import headless  # noqa: E402


def opening(driver, page):
    """Milliseconds from the request to the end of the load event."""
    driver.get("file://" + page)
    return driver.execute_script(
        "return performance.getEntriesByType('navigation')[0].loadEventEnd;")


def timed(driver, action):
    """Milliseconds of `action` (JavaScript) and the layout it causes."""
    return driver.execute_script(
        "var start = performance.now();" + action +
        "; document.body.offsetHeight; return performance.now() - start;")


def choose(control, value):
    return ("var c = document.getElementById('%s'); c.value = '%s';"
            " c.dispatchEvent(new Event('change'))" % (control, value))


def main():
    build = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="kiv-sheet-bench-")
    try:
        driver = headless.browser(os.path.join(work, "profile"), size="1400,900")
        if driver is None:
            print("sheet page: skipped, it needs chromium, chromedriver and python3-selenium")
            return
        photos = os.path.join(work, "in")
        os.makedirs(photos)
        specs = ["p%05d.png=32x24:%d" % (i, i % 81 - 40) for i in range(count)]
        for start in range(0, count, 500):
            subprocess.run([os.path.join(build, "kivhost"), "-q",
                            os.path.join(SOURCE, "Tests/kivbalance/makephotos.lua"), photos] +
                           specs[start:start + 500], check=True)
        page = os.path.join(work, "page.html")
        subprocess.run([os.path.join(build, "kivbalance"), "-q", "--method", "offsets",
                        "--sheet", page, "-o", os.path.join(work, "out"), photos], check=True)
        with open(page) as f:
            html = f.read()
        plain = os.path.join(work, "plain.html")
        with open(plain, "w") as f:
            f.write(html[:html.rindex("<script>")] + "</body>\n</html>\n")

        times = {name: [] for name in ("open", "open without script", "sort", "filter", "large")}
        try:
            for _ in range(rounds):
                times["open without script"].append(opening(driver, plain))
                times["open"].append(opening(driver, page))
                times["sort"].append(timed(driver, choose("sort", "size")))
                times["filter"].append(timed(driver, choose("filter", "marked")))
                times["large"].append(timed(
                    driver, "document.querySelector('.card [data-action=\"open\"]').click()"))
        finally:
            driver.quit()
        median = {name: statistics.median(values) for name, values in times.items()}
        print("sheet page, %d photos (%.1f MB), medians of %d rounds in Chromium:" %
              (count, len(html) / 1e6, rounds))
        print("  open                %7.0f ms, %.2f times the page without its script (%.0f ms)" %
              (median["open"], median["open"] / median["open without script"],
               median["open without script"]))
        for name in ("sort", "filter", "large"):
            print("  %-19s %7.0f ms" % (name, median[name]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
