#!/usr/bin/python3
"""Trains the white-balance plug-in's `auto` estimator and writes its coefficients.

    train-auto-white.py DATA [--jpeg-copies] [--header FILE] [--cv-out OUT] [--cv-lights FILE]
                        [--lights FILE]

DATA is a folder of photos with a measured light: meta.jsonl (a JSON object a photo with `rel`,
`cam` and `cast`, the file's light in linear RGB) and in/<rel>, the 8-bit sRGB photo. The script
twins the plug-in's statistics (AutoWhiteModel.cpp) exactly: three wrapped histograms of the
log-chromaticities (log g/r, log g/b) of the guarded pixels, of the absolute differences of
neighbours in a row, and of the bright pixels. The model scores every light of the grid as a bias
plus the histograms convolved with one learned filter each, the light being the softmax-weighted
mean about the best score; the filters and the bias are fitted by cross-entropy to the bin of the
measured light, smoothed by a penalty on their differences.

With --jpeg-copies each photo is trained on twice: as given and as a JPEG copy with subsampled
chroma (quality 90, 4:2:0), as most photos reach users, which the steps between neighbours are
sensitive to.

It first cross-validates holding out one camera at a time (trained on the others) and prints the
held-out figures per camera, for the photos as given and for their JPEG copies: the mean, median
and worst-quarter angle between the corrected light and neutral (what the scorer's grey card
measures, before 8-bit rounding) and the share of photos made worse than uncorrected by more than
a degree. Then it trains on every photo and writes the
header. Deterministic: the same data gives the same header.
  --cv-out OUT     also write each photo and its probe strip corrected with its held-out estimate
                   to OUT/img/<rel> and OUT/probe/<rel>, for the data's own scorer
  --cv-lights F    write the held-out lights, one photo a line (rel, red, green, blue)
  --lights F       the same for the model trained on every photo (to check the C++ side against)
Needs numpy and scipy; PIL to read the photos.
"""
import argparse
import io
import json
import math
import os
import sys

import numpy as np
import scipy.optimize
from PIL import Image

BINS_LOG2 = 5
BINS = 1 << BINS_LOG2
BIN_SHIFT = 12                          # log-ratios are natural logs times 65536: bins of 1/16
BIN_WIDTH = (1 << BIN_SHIFT) / 65536.0
CENTRE_U, CENTRE_V = -0.3, 0.55         # the grid's centre, (log g/r, log g/b): lights run warm
ORIGIN_U = int(round((CENTRE_U - BINS * BIN_WIDTH / 2) * 65536))
ORIGIN_V = int(round((CENTRE_V - BINS * BIN_WIDTH / 2) * 65536))
BRIGHT_CODE = 200
WINDOW = 3
GUARD_LOW, GUARD_HIGH = 5, 250
CHANNELS = ("pixels", "edges", "bright")
# Chosen by the camera-held-out cross-validation.
SMOOTH_FILTER, SIZE_FILTER, SMOOTH_BIAS = 1e-5, 1e-7, 1e-4
ITERATIONS = 1000
# Where the estimate is further than this from shades of grey of this norm, it goes half way there.
FALLBACK_NORM, FALLBACK_DEGREES = 6, 15
# Photos mostly come as JPEG files, whose chroma is subsampled: each photo is trained on as it is
# and as such a copy too, and the held-out figures are given for both.
JPEG_QUALITY, JPEG_SUBSAMPLING = 90, 2  # PIL's 2 is 4:2:0
LUMINANCE = np.array([0.2126, 0.7152, 0.0722])


def srgb_decode(code):
    s = code / 255.0
    return np.where(s <= 0.04045, s / 12.92, np.power((s + 0.055) / 1.055, 2.4))


def srgb_encode(linear):
    return np.where(linear <= 0.0031308, linear * 12.92, 1.055 * np.power(linear, 1 / 2.4) - 0.055)


LINEAR = np.round(srgb_decode(np.arange(256.0)) * 65535).astype(np.int64)
# math.log is the C library's log, as std::log in the plug-in.
LOG = np.array([0] + [int(math.floor(math.log(v) * 65536 + 0.5)) for v in range(1, 65536)],
               dtype=np.int64)
BIN_BIAS = (1 << BIN_SHIFT) * BINS * 16


def bin_of(log_ratio, origin):
    return ((log_ratio - origin + (1 << (BIN_SHIFT - 1)) + BIN_BIAS) >> BIN_SHIFT) & (BINS - 1)


def histograms(photo, guard=(GUARD_LOW, GUARD_HIGH)):
    """The plug-in's AutoWhiteStats of an H x W x 3 array of codes, as counts."""
    photo = photo.astype(np.int64)
    kept = np.ones(photo.shape[:2], bool) if guard is None else \
        ((photo > guard[0]) & (photo < guard[1])).all(-1)
    lin = LINEAR[photo]
    out = np.zeros((len(CHANNELS), BINS, BINS), np.int64)

    def add(channel, samples):
        logs = LOG[samples]
        u = bin_of(logs[:, 1] - logs[:, 0], ORIGIN_U)
        v = bin_of(logs[:, 1] - logs[:, 2], ORIGIN_V)
        np.add.at(out[channel], (u, v), 1)

    usable = kept & (lin > 0).all(-1)
    add(0, lin[usable])
    diff = np.abs(lin[:, 1:] - lin[:, :-1])
    add(1, diff[kept[:, 1:] & kept[:, :-1] & (diff > 0).all(-1)])
    add(2, lin[usable & (photo.max(-1) >= BRIGHT_CODE)])
    return out


def jpeg_copy(photo):
    buffer = io.BytesIO()
    Image.fromarray(photo).save(buffer, "JPEG", quality=JPEG_QUALITY, subsampling=JPEG_SUBSAMPLING)
    return np.asarray(Image.open(buffer).convert("RGB"))


def code_counts(photo, guard=(GUARD_LOW, GUARD_HIGH)):
    """Each channel's codes over the guarded pixels, as the plug-in's ChannelHistogram."""
    kept = ((photo > guard[0]) & (photo < guard[1])).all(-1)
    return np.stack([np.bincount(photo[kept][:, c], minlength=256) for c in range(3)])


def shades_of_grey(codes, p=FALLBACK_NORM):
    linear = srgb_decode(np.arange(256.0))
    return ((codes * linear ** p).sum(-1) / np.maximum(1, codes.sum(-1))) ** (1 / p)


def checked(lights, classic):
    """The learned lights, each gone half way to the classic one where the two are far apart."""
    far = angle_between(lights, classic) > FALLBACK_DEGREES
    return np.where(far[:, None], np.sqrt(lights * np.maximum(classic, 1e-300)), lights)


def angle_between(a, b):
    c = (a * b).sum(-1) / np.maximum(np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1), 1e-300)
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def shares(counts):
    return counts / np.maximum(1, counts.sum((-1, -2), keepdims=True))


def light_target(cast):
    """The measured lights spread bilinearly over the grid's bins."""
    fu = (np.log(cast[:, 1] / cast[:, 0]) - ORIGIN_U / 65536.0) / BIN_WIDTH
    fv = (np.log(cast[:, 1] / cast[:, 2]) - ORIGIN_V / 65536.0) / BIN_WIDTH
    iu, iv = np.floor(fu).astype(int), np.floor(fv).astype(int)
    au, av = fu - iu, fv - iv
    target = np.zeros((len(cast), BINS, BINS))
    rows = np.arange(len(cast))
    for du, wu in ((0, 1 - au), (1, au)):
        for dv, wv in ((0, 1 - av), (1, av)):
            np.add.at(target, (rows, (iu + du) % BINS, (iv + dv) % BINS), wu * wv)
    return target


def roughness(x):
    a, b = x - np.roll(x, 1, 0), x - np.roll(x, 1, 1)
    return (a * a + b * b).sum(), 2 * (a - np.roll(a, -1, 0)) + 2 * (b - np.roll(b, -1, 1))


def scores(spectra, filters, bias):
    f = np.fft.rfft2(filters)
    return np.fft.irfft2(sum(spectra[c] * f[c] for c in range(len(filters))), s=(BINS, BINS)) + bias


def train(spectra, target):
    """Filters and bias minimising the cross-entropy plus the smoothness penalties."""
    count, cells = len(target), BINS * BINS
    nch = len(spectra)

    def loss_and_gradient(x):
        filters, bias = x[:nch * cells].reshape(nch, BINS, BINS), x[nch * cells:].reshape(BINS, BINS)
        s = scores(spectra, filters, bias)
        s = s - s.max((1, 2), keepdims=True)
        e = np.exp(s)
        z = e.sum((1, 2), keepdims=True)
        loss = -(target * (s - np.log(z))).sum() / count
        g = (e / z - target) / count
        gf = np.fft.rfft2(g)
        grad_f = np.stack([np.fft.irfft2((np.conj(spectra[c]) * gf).sum(0), s=(BINS, BINS))
                           for c in range(nch)])
        grad_b = g.sum(0)
        for c in range(nch):
            r, gr = roughness(filters[c])
            loss += SMOOTH_FILTER * r + SIZE_FILTER * (filters[c] ** 2).sum()
            grad_f[c] += SMOOTH_FILTER * gr + 2 * SIZE_FILTER * filters[c]
        r, gr = roughness(bias)
        loss += SMOOTH_BIAS * r
        grad_b = grad_b + SMOOTH_BIAS * gr
        return loss, np.concatenate([grad_f.ravel(), grad_b.ravel()])

    result = scipy.optimize.minimize(loss_and_gradient, np.zeros((nch + 1) * cells), jac=True,
                                     method="L-BFGS-B", options={"maxiter": ITERATIONS})
    return result.x[:nch * cells].reshape(nch, BINS, BINS), result.x[nch * cells:].reshape(BINS, BINS)


def estimate(score):
    """The lights (linear RGB, green 1) of a stack of score grids, as AutoWhiteStats::Estimate."""
    n = len(score)
    score = score - score.max((1, 2), keepdims=True)
    peak = score.reshape(n, -1).argmax(1)
    pu, pv = peak // BINS, peak % BINS
    off = np.arange(-WINDOW, WINDOW + 1)
    iu, iv = (pu[:, None] + off) % BINS, (pv[:, None] + off) % BINS
    p = np.exp(score[np.arange(n)[:, None, None], iu[:, :, None], iv[:, None, :]])
    mass = p.sum((1, 2))
    u = ORIGIN_U / 65536.0 + BIN_WIDTH * (pu + (p.sum(2) * off).sum(1) / mass)
    v = ORIGIN_V / 65536.0 + BIN_WIDTH * (pv + (p.sum(1) * off).sum(1) / mass)
    return np.stack([np.exp(-u), np.ones(n), np.exp(-v)], -1)


def neutral_angle(cast, light):
    """The angle from neutral of a grey lit by `cast` once corrected for `light`, in degrees."""
    r = cast / light
    c = r.sum(-1) / (np.linalg.norm(r, axis=-1) * math.sqrt(3))
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def gain_tables(light):
    gains = (LUMINANCE @ light) / light
    linear = srgb_decode(np.arange(256.0))
    tables = []
    for g in gains:
        t = np.floor(srgb_encode(np.clip(linear * g, 0, 1)) * 255 + 0.5).clip(0, 255)
        t[255] = 255
        tables.append(t.astype(np.uint8))
    return tables


def write_corrected(data, out, rel, light):
    tables = gain_tables(light)
    for kind, folder in (("in", "img"), ("probe", "probe")):
        src = np.asarray(Image.open(os.path.join(data, kind, rel)).convert("RGB"))
        dst = np.stack([tables[c][src[..., c]] for c in range(3)], -1)
        path = os.path.join(out, folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        Image.fromarray(dst).save(path)


def write_lights(path, rels, lights):
    with open(path, "w") as f:
        for rel, light in zip(rels, lights):
            f.write(f"{rel}\t{light[0]:.9g}\t{light[1]:.9g}\t{light[2]:.9g}\n")


def c_array(values):
    lines, line = [], "   "
    for v in values:
        item = f" {v!r},"
        if len(line) + len(item) > 99:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    return "\n".join(lines)


def write_header(path, filters, bias, photos, cameras):
    text = [
        "// Made by scripts/train-auto-white.py: do not edit. The coefficients of the auto",
        f"// white-balance estimator, fitted to {photos} photos with a measured light",
        f"// ({cameras} cameras).",
        "#ifndef KIV_AUTOWHITECOEFFICIENTS_H",
        "#define KIV_AUTOWHITECOEFFICIENTS_H",
        "",
        "#include <cstdint>",
        "",
        "namespace kiv {",
        "",
        f"const int kAutoWhiteTrainedBins = {BINS};",
        f"const int kAutoWhiteTrainedChannels = {len(CHANNELS)};",
        f"const int kAutoWhiteBinShift = {BIN_SHIFT};",
        f"const int32_t kAutoWhiteOriginU = {ORIGIN_U};",
        f"const int32_t kAutoWhiteOriginV = {ORIGIN_V};",
        f"const int kAutoWhiteBrightCode = {BRIGHT_CODE};",
        f"const int kAutoWhiteWindow = {WINDOW};",
        f"const double kAutoWhiteFallbackNorm = {FALLBACK_NORM};",
        f"const double kAutoWhiteFallbackDegrees = {FALLBACK_DEGREES};",
        "",
        "// clang-format off",
        "// Linear light of each code times 65535, rounded.",
        "const uint16_t kAutoWhiteLinear[256] = {",
        c_array([int(v) for v in LINEAR]),
        "};",
        "",
        "// A filter per histogram, then the bias, each row by row over (log g/r, log g/b).",
        f"const double kAutoWhiteFilter[{len(CHANNELS)}][{BINS * BINS}] = {{",
    ]
    for f in filters:
        text += ["  {", c_array([float(v) for v in f.ravel()]), "  },"]
    text += ["};", f"const double kAutoWhiteBias[{BINS * BINS}] = {{",
             c_array([float(v) for v in bias.ravel()]), "};", "// clang-format on", "",
             "}  // namespace kiv", "", "#endif", ""]
    with open(path, "w") as f:
        f.write("\n".join(text))


def report(title, cams, cast, light):
    err = neutral_angle(cast, light)
    none = neutral_angle(cast, np.ones_like(cast))
    print(title)
    print(f"  {'camera':<12} {'photos':>6} {'mean':>6} {'median':>6} {'worst25':>7} {'worse':>6}"
          f"   uncorrected")
    for cam in sorted(set(cams)) + ["all"]:
        m = np.ones(len(cams), bool) if cam == "all" else cams == cam
        e = np.sort(err[m])
        q = max(1, round(len(e) / 4))
        worse = np.mean(err[m] > none[m] + 1.0) * 100
        print(f"  {cam:<12} {m.sum():>6} {e.mean():>6.2f} {np.median(e):>6.2f} "
              f"{e[-q:].mean():>7.2f} {worse:>5.0f}%   {none[m].mean():.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data")
    ap.add_argument("--header", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "Source", "WhiteBalance",
        "AutoWhiteCoefficients.h"))
    ap.add_argument("--cv-out")
    ap.add_argument("--cv-lights")
    ap.add_argument("--lights")
    ap.add_argument("--jpeg-copies", action="store_true")
    args = ap.parse_args()
    with open(os.path.join(args.data, "meta.jsonl")) as f:
        metas = [json.loads(line) for line in f]
    rels = [m["rel"] for m in metas]
    cams = np.array([m["cam"] for m in metas])
    cast = np.array([m["cast"] for m in metas], dtype=float)
    photos = [np.asarray(Image.open(os.path.join(args.data, "in", r)).convert("RGB")) for r in rels]
    spectra, classic = {}, {}
    for kind, copy in (("as given", lambda p: p), ("as JPEG", jpeg_copy)):
        copies = [copy(p) for p in photos]
        counts = np.stack([histograms(p) for p in copies]).astype(float)
        spectra[kind] = [np.fft.rfft2(shares(counts[:, c])) for c in range(len(CHANNELS))]
        classic[kind] = np.stack([shades_of_grey(code_counts(p)) for p in copies])
    target = light_target(cast)
    if args.jpeg_copies:
        both = [np.concatenate(pair) for pair in zip(spectra["as given"], spectra["as JPEG"])]
        target = np.concatenate([target, target])
    else:
        both = spectra["as given"]

    held_out = {kind: np.zeros_like(cast) for kind in spectra}
    for cam in sorted(set(cams)):
        test = cams == cam
        train_on = np.concatenate([~test, ~test]) if args.jpeg_copies else ~test
        filters, bias = train([s[train_on] for s in both], target[train_on])
        for kind, s in spectra.items():
            held_out[kind][test] = checked(estimate(scores([x[test] for x in s], filters, bias)),
                                           classic[kind][test])
        print(f"held out {cam}: trained on the {np.sum(~test)} photos of the other cameras",
              file=sys.stderr, flush=True)
    for kind, lights in held_out.items():
        report(f"Held-out cameras, photos {kind} (each estimated by the model trained on the others):",
               cams, cast, lights)
    held_out = held_out["as given"]
    if args.cv_lights:
        write_lights(args.cv_lights, rels, held_out)
    if args.cv_out:
        for rel, light in zip(rels, held_out):
            write_corrected(args.data, args.cv_out, rel, light)

    filters, bias = train(both, target)
    write_header(args.header, filters, bias, len(rels), len(set(cams)))
    if args.lights:
        write_lights(args.lights, rels, checked(estimate(scores(spectra["as given"], filters, bias)),
                                                classic["as given"]))
    print(f"wrote {os.path.normpath(args.header)}")


if __name__ == "__main__":
    main()
