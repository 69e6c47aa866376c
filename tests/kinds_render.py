#!/usr/bin/env python3
"""Every TGA kind, rendered: tavrel-batch's EPS files through Ghostscript
against Pillow's decoding of the same files.

    kinds_render.py TAVREL_BATCH --fixtures         images Pillow makes here
    kinds_render.py TAVREL_BATCH --folder DIR       every .tga file under DIR

Each file Pillow decodes must convert, in stored order and with --origin,
and render cell for cell as Pillow's pixels (15- and 16-bit colours through
the converter's 5-to-8 rule, i * 255 / 31 rounded down; alpha ignored).
Each file Pillow cannot decode must be refused or fail with a reason and
leave no EPS file. Exit status 0 when all hold, 1 otherwise, 77 (a skip)
without Pillow or Ghostscript.
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    from PIL import Image
except ImportError:
    print("skipped: Pillow (python3-pil) is not installed")
    sys.exit(77)

GS = shutil.which("gs")
if GS is None:
    print("skipped: Ghostscript (gs) is not installed")
    sys.exit(77)

EXPAND_5_TO_8 = [i * 255 // 31 for i in range(32)]
CELL_PIXELS = 4  # device pixels a cell spans at least, so that its centre is its own


def header(path):
    with open(path, "rb") as f:
        data = f.read(18)
    if len(data) < 18:
        return None
    return {
        "type": data[2],
        "colour_map_type": data[1],
        "entry_bits": data[7],
        "width": data[12] | data[13] << 8,
        "height": data[14] | data[15] << 8,
        "depth": data[16],
        "descriptor": data[17],
    }


def pillow_pixels(path):
    """Rows top first of (r, g, b) or grey values, and whether grey; None
    when Pillow cannot decode the file."""
    try:
        with Image.open(path) as im:
            im.load()
            grey = im.mode in ("L", "LA")
            im = im.convert("L" if grey else "RGB")
            return im, grey
    except Exception:  # Pillow's refusal, whatever it raises
        return None


def convert(batch, path, out_dir, origin):
    args = [batch, "-q", "-o", out_dir] + (["--origin"] if origin else []) + [path]
    run = subprocess.run(args, capture_output=True, text=True)
    eps = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".eps")
    return run, eps


def render(eps, columns, rows, work):
    with open(eps, "rb") as f:
        text = f.read(4096).decode("latin-1")
    box = [l for l in text.split("\r\n") if l.startswith("%%BoundingBox: ")][0]
    x0, y0, x1, y1 = (float(v) for v in box.split()[1:5])
    cell_w, cell_h = (x1 - x0) / columns, (y1 - y0) / rows
    rx = max(72.0, CELL_PIXELS * 72.0 / cell_w)
    ry = max(72.0, CELL_PIXELS * 72.0 / cell_h)
    ppm = os.path.join(work, "page.ppm")
    subprocess.run([GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop",
                    "-dNOINTERPOLATE", "-sDEVICE=ppmraw", "-r%.3fx%.3f" % (rx, ry), "-o", ppm,
                    eps], check=True, capture_output=True)
    page = Image.open(ppm).convert("RGB")
    px = page.load()
    cells = []
    for row in range(rows):
        y = min(page.height - 1, int((row + 0.5) * cell_h * ry / 72.0))
        line = []
        for col in range(columns):
            x = min(page.width - 1, int((col + 0.5) * cell_w * rx / 72.0))
            line.append(px[x, y])
        cells.append(line)
    return cells


def expected_cells(im, grey, five_bit, stored_order, descriptor):
    """Pillow's upright picture, as the page shows it: as it is with
    --origin, in stored order (first stored row at the bottom) without."""
    if stored_order and descriptor & 0x20:
        im = im.transpose(Image.FLIP_TOP_BOTTOM)
    if stored_order and descriptor & 0x10:
        im = im.transpose(Image.FLIP_LEFT_RIGHT)
    px = im.load()
    cells = []
    for y in range(im.height):
        line = []
        for x in range(im.width):
            v = px[x, y]
            if grey:
                line.append((v, v, v))
            elif five_bit:
                line.append(tuple(EXPAND_5_TO_8[c >> 3] for c in v))
            else:
                line.append(tuple(v))
        cells.append(line)
    return cells


def check(batch, path, work, results):
    h = header(path)
    decoded = pillow_pixels(path)
    name = os.path.relpath(path)
    if decoded is not None and h["type"] in (1, 9) and h["colour_map_type"] == 0:
        # Pillow shows the indices of a colour-mapped image without a map as
        # grey: a guess, where the converter refuses the file.
        decoded = None
        results["no reference"] += 1
    for origin in (False, True):
        out_dir = tempfile.mkdtemp(dir=work)
        run, eps = convert(batch, path, out_dir, origin)
        made = os.path.exists(eps)
        if decoded is None:
            reason = run.stderr.strip().splitlines()[:1]
            if made and run.returncode == 0:
                results["converted, Pillow refuses"] += origin  # once a file
                if origin:
                    print("converted, Pillow refuses: " + name)
                continue
            if made or not reason or run.returncode == 0:
                results["failures"].append("%s: refused without a reason, or left %s" % (name, eps))
            else:
                results["refused or failed with a reason"] += origin
            continue
        im, grey = decoded
        if not made or run.returncode != 0:
            results["failures"].append("%s%s: Pillow decodes it, tavrel-batch: %s" % (
                name, " --origin" if origin else "", run.stderr.strip()))
            continue
        five_bit = (h["type"] in (2, 10) and h["depth"] in (15, 16)) or \
                   (h["type"] in (1, 9) and h["entry_bits"] in (15, 16))
        want = expected_cells(im, grey, five_bit, not origin, h["descriptor"])
        got = render(eps, im.width, im.height, work)
        wrong = [(x, y) for y in range(im.height) for x in range(im.width)
                 if got[y][x] != want[y][x]]
        if wrong:
            x, y = wrong[0]
            results["failures"].append("%s%s: %d cells differ, first (%d, %d): %s, Pillow %s" % (
                name, " --origin" if origin else "", len(wrong), x, y, got[y][x], want[y][x]))
        else:
            results["rendered as Pillow decodes"] += origin


def make_fixtures(folder):
    """Every kind Pillow writes: true colour, grey, grey with alpha,
    colour-mapped; uncompressed and run-length; both row orders; odd sizes."""
    files = []
    w, h = 37, 11
    base = Image.new("RGB", (w, h))
    px = base.load()
    for y in range(h):
        for x in range(w):
            # Runs of equal pixels beside changing ones, across row ends.
            run = (x // 5 + y) % 3 == 0
            px[x, y] = (40 * y % 256, 255 - 6 * x if not run else 9, (x * y * 7) % 256)
    variants = {
        "rgb": base,
        "rgba": base.convert("RGBA"),
        "grey": base.convert("L"),
        "grey-alpha": base.convert("LA"),
        "mapped": base.convert("P", palette=Image.ADAPTIVE, colors=200),
    }
    for kind, im in variants.items():
        for compression in (None, "tga_rle"):
            for orientation in (-1, 1):
                name = "%s-%s-%s.tga" % (kind, compression or "plain",
                                         "top" if orientation == 1 else "bottom")
                path = os.path.join(folder, name)
                options = {"orientation": orientation}
                if compression:
                    options["compression"] = compression
                im.save(path, **options)
                files.append(path)
    # A wide row of runs of 1, 128 and 129 pixels.
    row = Image.new("L", (1 + 128 + 129, 1))
    for x in range(row.width):
        row.putpixel((x, 0), 0 if x == 0 else 200 if x <= 128 else 77)
    path = os.path.join(folder, "runs.tga")
    row.save(path, compression="tga_rle")
    files.append(path)
    return files


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    batch = sys.argv[1]
    results = {"rendered as Pillow decodes": 0, "refused or failed with a reason": 0,
               "converted, Pillow refuses": 0, "no reference": 0, "failures": []}
    with tempfile.TemporaryDirectory() as work:
        if sys.argv[2] == "--fixtures":
            files = make_fixtures(work)
        else:
            folder = sys.argv[3]
            if not os.path.isdir(folder):
                print("skipped: no folder %s" % folder)
                return 77
            files = sorted(os.path.join(d, f) for d, _, names in os.walk(folder)
                           for f in names if f.lower().endswith(".tga"))
        for path in files:
            check(batch, path, work, results)
    for line in results["failures"]:
        print("FAIL " + line)
    print("%d files: %s" % (len(files), ", ".join(
        "%s %d" % (k, v) for k, v in results.items() if k != "failures")))
    return 1 if results["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
