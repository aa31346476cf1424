#!/usr/bin/python3
"""Trains the white-balance plug-in's `auto` estimator and writes its coefficients.

    train-auto-white.py DATA [--header FILE] [--jobs N] [--cv-out OUT] [--cv-lights FILE]
                        [--lights FILE] [--models FILE] [--stats FILE...]

DATA is a folder of photos with a measured light: meta.jsonl (a JSON object a photo with `rel`,
`cam` and `cast`, the file's light in linear RGB) and in/<rel>, the 8-bit sRGB photo. Each photo
is trained on three times: as given and as JPEG copies at quality 90 and 75 with subsampled
chroma (4:2:0), as most photos reach users.

The script twins the plug-in's statistics (LinearCopy.cpp, AutoWhiteModel.cpp) exactly. A photo
is first reduced to a small linear copy: the mean linear light of the guarded pixels of each
block, on a grid of at most 32 blocks a side. From the copy it takes three histograms of the
log-chromaticities (log g/r, log g/b): of the blocks, of the absolute steps between neighbouring
blocks, and of the bright blocks; and three classic lights (grey world, shades of grey, the 99th
percentile), each as a point spread over the same grid. The model scores every light of the grid
as a bias plus each of those convolved with a learned filter; the light is the softmax-weighted
mean about the best score. Filters and bias are fitted by cross-entropy to the bin of the
measured light, smoothed by a penalty on their differences.

Then the rule that does no harm: the estimate is shrunk towards the identity by a weight that
falls where the scores are spread, where the estimate is far from shades of grey and where the
correction is small, fitted to the held-out estimates; and a picture whose chromaticity follows
its luminance alone (black and white, sepia and other toned monochrome) is left as it is. The
confidence is a prediction of the remaining error, also fitted to the held-out estimates.

It first cross-validates holding out one camera at a time (trained on the others) and prints the
held-out figures per camera, for the photos as given and for their JPEG copies: the mean, median
and worst-quarter angle between the corrected light and neutral (what the scorer's grey card
measures, before 8-bit rounding), the share of photos made worse than uncorrected by more than a
degree, the share of the photos within 1.5 degrees that are moved by more than one, and how well
the confidence ranks the errors. Then it trains on every photo and writes the header, which
records the data, the options and the tools that made it. Deterministic: the same data and tools
give the same header, byte for byte.
  --cv-out OUT     also write each photo and its probe strip corrected with its held-out estimate
                   to OUT/img/<rel> and OUT/probe/<rel>, for the data's own scorer
  --cv-lights F    write the held-out lights and confidences, one photo a line
  --lights F       the same for the model trained on every photo
  --models F       keep the trained filters in F, and take them from there when it exists (to
                   try the rule again without training again)
  --stats F...     print the twin's statistics of these photos (for the unit test against the
                   plug-in's) and stop
Needs numpy and scipy; PIL to read the photos and make the JPEG copies.
"""
import argparse
import hashlib
import io
import json
import math
import os
from multiprocessing import Pool

import numpy as np
import PIL
import PIL.features
import scipy
import scipy.optimize
import scipy.stats
from PIL import Image

BINS_LOG2 = 5
BINS = 1 << BINS_LOG2
BIN_SHIFT = 12                          # log-ratios are natural logs times 65536: bins of 1/16
BIN_WIDTH = (1 << BIN_SHIFT) / 65536.0
CENTRE_U, CENTRE_V = -0.3, 0.55         # the grid's centre, (log g/r, log g/b): lights run warm
ORIGIN_U = int(round((CENTRE_U - BINS * BIN_WIDTH / 2) * 65536))
ORIGIN_V = int(round((CENTRE_V - BINS * BIN_WIDTH / 2) * 65536))
COPY_GRID = 32                          # the linear copy's blocks a side, at most
BRIGHT_CODE = 200
WINDOW = 3
GUARD_LOW, GUARD_HIGH = 5, 250
HISTOGRAMS = ("blocks", "steps", "bright")
LIGHTS = ("grey world", "shades of grey", "99th percentile")
SHADES_NORM, PERCENTILE = 6, 99
# Chosen by the camera-held-out cross-validation.
SMOOTH_FILTER, SIZE_FILTER, SMOOTH_BIAS = 1e-5, 1e-7, 1e-4
ITERATIONS = 1000
# The do-no-harm rule is fitted to minimise the held-out error plus this much of the harm done.
HARM_WEIGHT = 0.5
# Toned monochrome: the chromaticity left once its dependence on the luminance is taken out,
# at or below the first spread the estimate is not applied, from the second on in full.
TONED_SPREADS = (0.01, 0.03)
# The training photos are metered to a mid grey: a picture whose median block (its log luminance)
# lies this far beyond theirs (the 0.5th and 99.5th percentiles) is unlike any of them, a night
# scene or snow, say; the estimate fades out over the width given.
KEY_PERCENTILES, KEY_FADE = (0.5, 99.5), 0.3
# The confidence is 0.3 where the predicted error is this many degrees (the sheet's mark).
MARKED_DEGREES = 4.0
JPEG_QUALITIES, JPEG_SUBSAMPLING = (90, 75), 2  # PIL's 2 is 4:2:0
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


def linear_copy(photo, guard=(GUARD_LOW, GUARD_HIGH)):
    """The plug-in's LinearCopy of an H x W x 3 array of codes: block means (linear times 65535,
    rounded), which blocks have one, and the share of the pixels the guard kept."""
    height, width = photo.shape[:2]
    block = max(1, -(-max(width, height) // COPY_GRID))
    rows, cols = -(-height // block), -(-width // block)
    photo = photo.astype(np.int64)
    kept = np.ones((height, width), bool) if guard is None else \
        ((photo > guard[0]) & (photo < guard[1])).all(-1)
    padded = np.zeros((rows * block, cols * block, 3), np.int64)
    padded[:height, :width] = LINEAR[photo] * kept[..., None]
    count = np.zeros((rows * block, cols * block), np.int64)
    count[:height, :width] = kept
    area = np.zeros((rows * block, cols * block), np.int64)
    area[:height, :width] = 1
    sums = padded.reshape(rows, block, cols, block, 3).sum((1, 3))
    n = count.reshape(rows, block, cols, block).sum((1, 3))
    a = area.reshape(rows, block, cols, block).sum((1, 3))
    measured = (n > 0) & (2 * n >= a)
    mean = np.where(measured[..., None], (sums + n[..., None] // 2) // np.maximum(n, 1)[..., None], 0)
    return mean, measured, kept.mean() if kept.size else 0.0


def cells(samples):
    logs = LOG[samples]
    return bin_of(logs[:, 1] - logs[:, 0], ORIGIN_U) * BINS + bin_of(logs[:, 1] - logs[:, 2], ORIGIN_V)


def statistics(photo):
    """What the plug-in's AutoWhiteStats takes from a photo's linear copy."""
    mean, measured, kept = linear_copy(photo)
    lit = measured & (mean > 0).all(-1)
    counts = np.zeros((len(HISTOGRAMS), BINS * BINS), np.int64)

    def add(h, samples):
        np.add.at(counts[h], cells(samples), 1)

    add(0, mean[lit])
    for a, b, both in ((mean[:, 1:], mean[:, :-1], measured[:, 1:] & measured[:, :-1]),
                       (mean[1:], mean[:-1], measured[1:] & measured[:-1])):
        step = np.abs(a - b)
        add(1, step[both & (step > 0).all(-1)])
    add(2, mean[lit & (mean.max(-1) >= LINEAR[BRIGHT_CODE])])
    x = mean[lit] / 65535.0
    lights = np.ones((len(LIGHTS), 3))
    if len(x):
        lights[0] = x.mean(0)
        lights[1] = ((x ** SHADES_NORM).mean(0)) ** (1 / SHADES_NORM)
        rank = max(1, math.ceil(PERCENTILE / 100 * len(x)))
        lights[2] = np.sort(x, 0)[rank - 1]
    key = math.log(np.sort(x @ LUMINANCE)[(len(x) - 1) // 2]) if len(x) else 0.0
    return {"counts": counts.reshape(len(HISTOGRAMS), BINS, BINS), "lights": lights,
            "toned": toned_spread(x), "key": key, "kept": kept, "blocks": int(lit.sum())}


def toned_spread(x):
    """The spread of the blocks' chromaticities left once their linear dependence on the log
    luminance is taken out: near 0 for black and white and for toned monochrome."""
    if len(x) < 3:
        return 0.0
    logs = np.log(x)
    y = np.log(x @ LUMINANCE)
    n, sy, syy = len(x), y.sum(), (y * y).sum()
    det = n * syy - sy * sy
    total = 0.0
    for t in (logs[:, 1] - logs[:, 0], logs[:, 1] - logs[:, 2]):
        st, sty = t.sum(), (t * y).sum()
        slope = (n * sty - sy * st) / det if det > 1e-12 * n * n else 0.0
        r = t - (st - slope * sy) / n - slope * y
        total += (r * r).sum() / n
    return math.sqrt(total)


def point_spread(light):
    """Lights (N x 3) spread bilinearly over the grid's bins."""
    fu = (np.log(light[:, 1] / light[:, 0]) - ORIGIN_U / 65536.0) / BIN_WIDTH
    fv = (np.log(light[:, 1] / light[:, 2]) - ORIGIN_V / 65536.0) / BIN_WIDTH
    iu, iv = np.floor(fu).astype(int), np.floor(fv).astype(int)
    au, av = fu - iu, fv - iv
    grid = np.zeros((len(light), BINS, BINS))
    rows = np.arange(len(light))
    for du, wu in ((0, 1 - au), (1, au)):
        for dv, wv in ((0, 1 - av), (1, av)):
            np.add.at(grid, (rows, (iu + du) % BINS, (iv + dv) % BINS), wu * wv)
    return grid


def inputs(stats):
    """The model's input grids of a list of statistics: the histograms as shares of their
    counts, then the classic lights spread over the grid."""
    counts = np.stack([s["counts"] for s in stats]).astype(float)
    grids = [counts[:, h] / np.maximum(1, counts[:, h].sum((1, 2), keepdims=True))
             for h in range(len(HISTOGRAMS))]
    lights = np.stack([s["lights"] for s in stats])
    return grids + [point_spread(lights[:, i]) for i in range(len(LIGHTS))]


def roughness(x):
    a, b = x - np.roll(x, 1, 0), x - np.roll(x, 1, 1)
    return (a * a + b * b).sum(), 2 * (a - np.roll(a, -1, 0)) + 2 * (b - np.roll(b, -1, 1))


def scores(spectra, filters, bias):
    f = np.fft.rfft2(filters)
    return np.fft.irfft2(sum(spectra[c] * f[c] for c in range(len(filters))), s=(BINS, BINS)) + bias


def train(job):
    """Filters and bias minimising the cross-entropy plus the smoothness penalties."""
    spectra, target = job
    count, cells_ = len(target), BINS * BINS
    nch = len(spectra)

    def loss_and_gradient(x):
        filters, bias = x[:nch * cells_].reshape(nch, BINS, BINS), x[nch * cells_:].reshape(BINS, BINS)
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

    result = scipy.optimize.minimize(loss_and_gradient, np.zeros((nch + 1) * cells_), jac=True,
                                     method="L-BFGS-B", options={"maxiter": ITERATIONS})
    return result.x[:nch * cells_].reshape(nch, BINS, BINS), result.x[nch * cells_:].reshape(BINS, BINS)


def estimate(score):
    """The lights (linear RGB, green 1) of a stack of score grids, as AutoWhiteStats::Estimate,
    and the spread of the softmax about its peak, in bins."""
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
    # The spread over the whole grid, offsets taken about the peak (wrapping).
    q = np.exp(score)
    q /= q.sum((1, 2), keepdims=True)
    du = (np.arange(BINS)[None, :] - pu[:, None] + BINS // 2) % BINS - BINS // 2
    dv = (np.arange(BINS)[None, :] - pv[:, None] + BINS // 2) % BINS - BINS // 2
    qu, qv = q.sum(2), q.sum(1)
    var = ((qu * du * du).sum(1) - (qu * du).sum(1) ** 2 + (qv * dv * dv).sum(1) - (qv * dv).sum(1) ** 2)
    return np.stack([np.exp(-u), np.ones(n), np.exp(-v)], -1), np.sqrt(np.maximum(var, 0))


def angle_between(a, b):
    c = (a * b).sum(-1) / np.maximum(np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1), 1e-300)
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def rule_features(stats, light, spread):
    """What the do-no-harm rule and the confidence look at: the spread of the scores, the angle
    to shades of grey and the angle of the estimate from neutral (in tens of degrees)."""
    sog = np.stack([s["lights"][1] for s in stats])
    return np.stack([spread, angle_between(light, sog) / 10,
                     angle_between(light, np.ones_like(light)) / 10], -1)


def weights(shrink, features, toned, key, keys):
    z = shrink[0] - features @ shrink[1:]
    lo, hi = TONED_SPREADS
    inside = np.clip(1 - (keys[0] - key) / KEY_FADE, 0, 1) * np.clip(1 - (key - keys[1]) / KEY_FADE, 0, 1)
    return np.clip((toned - lo) / (hi - lo), 0, 1) * inside / (1 + np.exp(-z))


def shrunk(light, w):
    return np.exp(w[:, None] * np.log(light))


def error_inputs(features, w, kept):
    return np.concatenate([np.ones((len(w), 1)), features, (1 - kept)[:, None], w[:, None]], -1)


def confidence(fit, features, w, kept):
    predicted = np.maximum(0, np.exp(error_inputs(features, w, kept) @ fit) - 0.5)
    return 0.3 ** (predicted / MARKED_DEGREES)


def neutral_angle(cast, light):
    """The angle from neutral of a grey lit by `cast` once corrected for `light`, in degrees."""
    r = cast / light
    c = r.sum(-1) / (np.linalg.norm(r, axis=-1) * math.sqrt(3))
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def fit_rule(cast, light, features, toned, key, kept, keys):
    """The shrinkage that minimises the held-out error plus the harm, then the error's fit."""
    none = neutral_angle(cast, np.ones_like(cast))
    right = none < 1.5

    def objective(shrink):
        corrected = shrunk(light, weights(shrink, features, toned, key, keys))
        e = neutral_angle(cast, corrected)
        moved = angle_between(cast / corrected, cast)
        return e.mean() + HARM_WEIGHT * (np.maximum(e - none - 0.5, 0).mean() +
                                         np.maximum(moved - 0.5, 0)[right].mean())

    shrink = scipy.optimize.minimize(objective, np.array([3.0, 0.5, 0.5, 0.0]), method="Nelder-Mead",
                                     options={"maxiter": 4000, "xatol": 1e-6, "fatol": 1e-9}).x
    w = weights(shrink, features, toned, key, keys)
    e = neutral_angle(cast, shrunk(light, w))
    fit = np.linalg.lstsq(error_inputs(features, w, kept), np.log(e + 0.5), rcond=None)[0]
    return shrink, fit


def jpeg_copy(photo, quality):
    buffer = io.BytesIO()
    Image.fromarray(photo).save(buffer, "JPEG", quality=quality, subsampling=JPEG_SUBSAMPLING)
    return np.asarray(Image.open(buffer).convert("RGB"))


def load(path):
    return np.asarray(Image.open(path).convert("RGB"))


def photo_stats(job):
    """The statistics of a photo as given and of its JPEG copies."""
    photo = load(job)
    return [statistics(photo)] + [statistics(jpeg_copy(photo, q)) for q in JPEG_QUALITIES]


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
        src = load(os.path.join(data, kind, rel))
        dst = np.stack([tables[c][src[..., c]] for c in range(3)], -1)
        path = os.path.join(out, folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        Image.fromarray(dst).save(path)


def write_lights(path, rels, lights, conf):
    with open(path, "w") as f:
        for rel, light, c in zip(rels, lights, conf):
            f.write(f"{rel}\t{light[0]:.9g}\t{light[1]:.9g}\t{light[2]:.9g}\t{c:.6f}\n")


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


def provenance(data, metas):
    digest = hashlib.sha256(open(os.path.join(data, "meta.jsonl"), "rb").read()).hexdigest()
    cams = sorted({m["cam"] for m in metas})
    jpeg = PIL.features.version("jpg")
    return [
        f"// fitted to {len(metas)} photos with a measured light ({len(cams)} cameras: {', '.join(cams)}),",
        f"// meta.jsonl sha256 {digest},",
        f"// each also as JPEG copies at quality {' and '.join(map(str, JPEG_QUALITIES))}, 4:2:0;",
        f"// penalties {SMOOTH_FILTER!r} {SIZE_FILTER!r} {SMOOTH_BIAS!r}, {ITERATIONS} iterations, harm weight "
        f"{HARM_WEIGHT!r};",
        f"// numpy {np.__version__}, scipy {scipy.__version__}, PIL {PIL.__version__} (libjpeg {jpeg}).",
    ]


def write_header(path, filters, bias, shrink, fit, keys, origin):
    text = [
        "// clang-format off",
        "// Made by scripts/train-auto-white.py (make train DATA=...): do not edit. The",
        "// coefficients of the auto white-balance estimator,",
    ] + origin + [
        "#ifndef KIV_AUTOWHITECOEFFICIENTS_H",
        "#define KIV_AUTOWHITECOEFFICIENTS_H",
        "",
        "#include <cstdint>",
        "",
        "namespace kiv {",
        "",
        "// clang-format off",
        f"const int kAutoWhiteTrainedBins = {BINS};",
        f"const int kAutoWhiteTrainedInputs = {len(HISTOGRAMS) + len(LIGHTS)};",
        f"const int kAutoWhiteBinShift = {BIN_SHIFT};",
        f"const int32_t kAutoWhiteOriginU = {ORIGIN_U};",
        f"const int32_t kAutoWhiteOriginV = {ORIGIN_V};",
        f"const unsigned kAutoWhiteCopyGrid = {COPY_GRID};",
        f"const int kAutoWhiteBrightCode = {BRIGHT_CODE};",
        f"const int kAutoWhiteWindow = {WINDOW};",
        f"const double kAutoWhiteShadesNorm = {SHADES_NORM};",
        f"const double kAutoWhitePercentile = {PERCENTILE};",
        f"const double kAutoWhiteTonedSpreads[2] = {{{TONED_SPREADS[0]!r}, {TONED_SPREADS[1]!r}}};",
        f"const double kAutoWhiteMarkedDegrees = {MARKED_DEGREES!r};",
        "// The log luminance of the median block of the training photos, at the 0.5th and 99.5th",
        "// percentiles, and the width beyond them over which the estimate fades out.",
        f"const double kAutoWhiteKeys[2] = {{{float(keys[0])!r}, {float(keys[1])!r}}};",
        f"const double kAutoWhiteKeyFade = {KEY_FADE!r};",
        "// The do-no-harm weight: 1 / (1 + exp(-(s0 - s1 spread - s2 disagreement - s3 angle))).",
        f"const double kAutoWhiteShrink[4] = {{{', '.join(repr(float(v)) for v in shrink)}}};",
        "// log(error + 0.5) predicted from 1, spread, disagreement, angle, share left out, weight.",
        f"const double kAutoWhiteErrorFit[6] = {{{', '.join(repr(float(v)) for v in fit)}}};",
        "",
        "// Linear light of each code times 65535, rounded.",
        "const uint16_t kAutoWhiteLinear[256] = {",
        c_array([int(v) for v in LINEAR]),
        "};",
        "",
        "// A filter per input (the histograms of blocks, steps and bright blocks, then grey world,",
        "// shades of grey and the 99th percentile), then the bias, row by row over (log g/r, log g/b).",
        f"const double kAutoWhiteFilter[{len(filters)}][{BINS * BINS}] = {{",
    ]
    for f in filters:
        text += ["  {", c_array([float(v) for v in f.ravel()]), "  },"]
    text += ["};", f"const double kAutoWhiteBias[{BINS * BINS}] = {{",
             c_array([float(v) for v in bias.ravel()]), "};", "",
             "}  // namespace kiv", "", "#endif", "// clang-format on", ""]
    with open(path, "w") as f:
        f.write("\n".join(text))


def report(title, cams, cast, light, conf):
    err = neutral_angle(cast, light)
    none = neutral_angle(cast, np.ones_like(cast))
    moved = angle_between(cast / light, cast)
    print(title)
    print(f"  {'camera':<12} {'photos':>6} {'mean':>6} {'median':>6} {'worst25':>7} {'worse':>6} "
          f"{'moved':>6} {'rho':>6} {'marked':>7} {'of worse':>8}   uncorrected")
    for cam in sorted(set(cams)) + ["all"]:
        m = np.ones(len(cams), bool) if cam == "all" else cams == cam
        e = np.sort(err[m])
        q = max(1, round(len(e) / 4))
        worse = err[m] > none[m] + 1.0
        right = none[m] < 1.5
        marked = conf[m] < 0.3
        print(f"  {cam:<12} {m.sum():>6} {e.mean():>6.2f} {np.median(e):>6.2f} {e[-q:].mean():>7.2f} "
              f"{worse.mean() * 100:>5.0f}% {np.mean(moved[m][right] > 1) * 100:>5.0f}% "
              f"{scipy.stats.spearmanr(conf[m], err[m]).correlation:>6.2f} {marked.mean() * 100:>6.1f}% "
              f"{(marked[worse].mean() if worse.any() else 0) * 100:>7.0f}%   {none[m].mean():.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data")
    ap.add_argument("--header", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "Source", "WhiteBalance",
        "AutoWhiteCoefficients.h"))
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--cv-lights")
    ap.add_argument("--cv-out")
    ap.add_argument("--lights")
    ap.add_argument("--stats", nargs="+")
    ap.add_argument("--models")
    args = ap.parse_args()
    if args.stats:
        for path in args.stats:
            s = statistics(load(path))
            nz = [f"{h}:{u}:{v}:{s['counts'][h, u, v]}" for h, u, v in zip(*np.nonzero(s["counts"]))]
            lights = " ".join(f"{v:.17g}" for v in s["lights"].ravel())
            print(f"{path} {' '.join(nz)}  {lights} {s['toned']:.17g} {s['key']:.17g}")
        return
    with open(os.path.join(args.data, "meta.jsonl")) as f:
        metas = [json.loads(line) for line in f]
    rels = [m["rel"] for m in metas]
    cams = np.array([m["cam"] for m in metas])
    cast = np.array([m["cast"] for m in metas], dtype=float)
    kinds = ("as given",) + tuple(f"as JPEG q{q}" for q in JPEG_QUALITIES)
    with Pool(args.jobs) as pool:
        per_photo = pool.map(photo_stats, [os.path.join(args.data, "in", r) for r in rels], chunksize=32)
        stats = {kind: [p[i] for p in per_photo] for i, kind in enumerate(kinds)}
        spectra = {kind: [np.fft.rfft2(g) for g in inputs(stats[kind])] for kind in kinds}
        target = point_spread(cast)
        folds = sorted(set(cams))
        jobs = [([np.concatenate([spectra[k][c][cams != cam] for k in kinds])
                  for c in range(len(spectra[kinds[0]]))],
                 np.concatenate([target[cams != cam]] * len(kinds))) for cam in folds]
        jobs.append(([np.concatenate([spectra[k][c] for k in kinds]) for c in range(len(spectra[kinds[0]]))],
                     np.concatenate([target] * len(kinds))))
        if args.models and os.path.exists(args.models):
            saved = np.load(args.models)
            models = [(saved[f"f{i}"], saved[f"b{i}"]) for i in range(len(jobs))]
        else:
            models = pool.map(train, jobs)
            if args.models:
                np.savez(args.models, **{f"{k}{i}": m[j] for i, m in enumerate(models)
                                         for j, k in enumerate("fb")})

    def raw(model, kind, rows):
        light, spread = estimate(scores([x[rows] for x in spectra[kind]], *model))
        chosen = [stats[kind][i] for i in np.nonzero(rows)[0]]
        return (light, rule_features(chosen, light, spread), np.array([s["toned"] for s in chosen]),
                np.array([s["key"] for s in chosen]), np.array([s["kept"] for s in chosen]))

    held = {}
    for kind in kinds:
        parts = [np.zeros_like(cast), np.zeros((len(cast), 3))] + [np.zeros(len(cast)) for _ in range(3)]
        for cam, model in zip(folds, models):
            rows = cams == cam
            for part, value in zip(parts, raw(model, kind, rows)):
                part[rows] = value
        held[kind] = parts
    keys = np.percentile([s["key"] for s in stats[kinds[0]]], KEY_PERCENTILES)
    joined = [np.concatenate([held[k][i] for k in kinds]) for i in range(5)]
    shrink, fit = fit_rule(np.concatenate([cast] * len(kinds)), *joined, keys)
    for kind in kinds:
        light, features, toned, key, kept = held[kind]
        w = weights(shrink, features, toned, key, keys)
        conf = confidence(fit, features, w, kept)
        report(f"Held-out cameras, photos {kind} (each estimated by the model trained on the others):",
               cams, cast, shrunk(light, w), conf)
        if kind == kinds[0]:
            report("  the same before the do-no-harm rule:", cams, cast, light, conf)
            if args.cv_lights:
                write_lights(args.cv_lights, rels, shrunk(light, w), conf)
            if args.cv_out:
                for rel, corrected in zip(rels, shrunk(light, w)):
                    write_corrected(args.data, args.cv_out, rel, corrected)
    filters, bias = models[-1]
    write_header(args.header, filters, bias, shrink, fit, keys, provenance(args.data, metas))
    if args.lights:
        light, features, toned, key, kept = raw(models[-1], kinds[0], np.ones(len(cast), bool))
        w = weights(shrink, features, toned, key, keys)
        write_lights(args.lights, rels, shrunk(light, w), confidence(fit, features, w, kept))
    print(f"wrote {os.path.normpath(args.header)}")


if __name__ == "__main__":
    main()
