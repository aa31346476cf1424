"""Headless Chromium driven by Selenium, for the contact sheet's test and
bench."""
import os
import shutil


def browser(profile, downloads=None, size="1280,1000"):
    """Chromium with a fresh profile in the folder `profile`, saving
    downloads into the folder `downloads`; None when Chromium, its driver or
    Selenium is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    found = [shutil.which(name) for name in ("chromium", "chromedriver")]
    if None in found:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = found[0]
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--window-size=" + size,
             "--user-data-dir=" + os.path.abspath(profile)]
    # Chromium's sandbox refuses to run as root.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    if downloads:
        options.add_experimental_option("prefs", {
            "download.default_directory": os.path.abspath(downloads),
            "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(found[1]), options=options)
