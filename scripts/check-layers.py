#!/usr/bin/env python3
"""Checks that every #include in the tree follows the layers CONTRIBUTING.md draws.

Each folder of C and C++ files belongs to one layer below; a layer may
include its own headers and the public headers of the layers it lists.
A public header is one in an include/ folder; a header beside a library's
sources is private to it (only tests, benchmarks and fuzzers reach those).
The host's public headers are included as <kiv/Name.h>, every other header
of the tree as "Name.h". A folder that is in no layer is an error too, so
that a new one is placed on purpose. Exits 1 naming each fault.
"""

import os
import re
import sys

# What each layer may include besides itself, lowest first. A name ending
# in "/**" is the folder and everything under it; any other name is that
# folder with its include/ (Source/ itself is the colour-correction plug-in,
# not the plug-ins' folders under it).
HEADERS_ONLY = ["Host/imageformat/**", "Host/hugepages/**", "Host/cpu/**"]
PUBLIC_HOST = HEADERS_ONLY + ["Host/support/**", "Host/bitmap/**"]
IMAGE_FILES = PUBLIC_HOST + ["Host/files/**", "Host/imagefile/**"]
PROGRAM_KIT = IMAGE_FILES + ["Host/commandline/**"]
PLUGIN_HEADERS = PUBLIC_HOST + ["Source/Include/**"]
PLUGIN_FRAME = PLUGIN_HEADERS + ["Source/Common/**"]
ANYTHING = None

LAYERS = {
    "Host/imageformat/**": [],
    "Host/hugepages/**": [],
    "Host/cpu/**": [],
    "Host/support/**": [],
    "Host/bitmap/**": ["Host/imageformat/**", "Host/hugepages/**", "Host/support/**"],
    "Host/files/**": [],
    "Host/imagefile/**": PUBLIC_HOST + ["Host/files/**"],
    "Host/commandline/**": ["Host/files/**"],
    # The programs' parts; kivhost also reaches the plug-ins' entry point.
    "Host/kivhost/**": PROGRAM_KIT + ["Source/Include/**"],
    "Host/kivbalance/**": PROGRAM_KIT,
    # The plug-ins: the engine knows neither Lua nor bitmaps; the frame knows
    # no plug-in; neither plug-in reaches into the other.
    "Source/Engine/**": HEADERS_ONLY,
    "Source/Include/**": PUBLIC_HOST,
    "Source/Common/**": PLUGIN_HEADERS,
    "Source": PLUGIN_FRAME + ["Source/Engine/**"],
    "Source/WhiteBalance/**": PLUGIN_FRAME,
    # The reference model shares no code with what it checks; the installed
    # host's test sees only what an installation has.
    "Tests/reference/**": [],
    "Tests/install/**": ["Host/imageformat/**", "Host/support/**", "Host/bitmap/**"],
    "Tests/**": ANYTHING,
    "bench/**": ANYTHING,
    "fuzz/**": ANYTHING,
}

# Where the layers' files are; build folders are elsewhere.
ROOTS = ["Host", "Source", "Tests", "bench", "fuzz"]
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(folder):
    """The layer a folder belongs to: the longest name that covers it."""
    best = None
    for name in LAYERS:
        if name.endswith("/**"):
            top = name[:-3]
            covers = folder == top or folder.startswith(top + "/")
        else:
            covers = folder in (name, name + "/include", name + "/include/kiv")
        if covers and (best is None or len(name) > len(best)):
            best = name
    return best


def shown(layer):
    return layer[:-3] if layer.endswith("/**") else layer


def is_public(path):
    return "/include/" in path.lower()


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    files = []
    for root in ROOTS:
        for folder, subfolders, names in os.walk(root):
            subfolders.sort()
            files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(SUFFIXES)]
    by_name = {}
    faults = []
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)
    for name, paths in sorted(by_name.items()):
        if len(paths) > 1 and name.endswith((".h", ".hpp")):
            faults.append("%s: one header name, %d files: %s" % (name, len(paths), " ".join(paths)))

    checked = 0
    for path in files:
        layer = layer_of(os.path.dirname(path))
        if layer is None:
            faults.append("%s: its folder is in no layer (scripts/check-layers.py)" % path)
            continue
        allowed = LAYERS[layer]
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                angle, name = match.group(1) == "<", match.group(2)
                written = ("<%s>" if angle else '"%s"') % name
                found = by_name.get(os.path.basename(name))
                if found is None or (angle and not name.startswith("kiv/")):
                    if not angle:
                        faults.append("%s:%d: %s is no file of the tree" % (path, number, written))
                    continue
                checked += 1
                target = found[0]
                where = "%s:%d: %s" % (path, number, written)
                host_public = "/include/kiv/" in target
                if host_public != (angle and name == "kiv/" + os.path.basename(target)):
                    form = "<kiv/%s>" % os.path.basename(target) if host_public else '"%s"' % (
                        os.path.basename(target))
                    faults.append("%s is included as %s" % (where, form))
                target_layer = layer_of(os.path.dirname(target))
                if target_layer == layer or allowed is ANYTHING:
                    continue
                if target_layer not in allowed:
                    faults.append("%s: %s may not include %s" % (where, shown(layer), shown(target_layer)))
                elif not is_public(target):
                    faults.append("%s: %s is private to %s" % (where, target, shown(target_layer)))

    for fault in faults:
        print("check-layers: " + fault, file=sys.stderr)
    if faults:
        print("check-layers: %d fault%s; the layers are drawn in CONTRIBUTING.md" %
              (len(faults), "" if len(faults) == 1 else "s"), file=sys.stderr)
        return 1
    print("check-layers: %d includes of the tree in %d files follow the layers" %
          (checked, len(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
