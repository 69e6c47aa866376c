#!/usr/bin/env python3
"""Page-layout and drawing programs take tavrel-batch's EPS files in: the
default form and the --level 2 and --level 3 forms of a true-colour image of
odd width, a grey image and a one-pixel image.

    consumers_render.py TAVREL_BATCH inkscape    Inkscape imports each file and
                                                 exports it as PNG
    consumers_render.py TAVREL_BATCH scribus     Scribus places each file in a
                                                 document and exports a PDF

Both at one pixel a point. The picture must have the size of the file's box
and show Pillow's decoding of the TGA image: every pixel that lies inside one
image pixel has its colour exactly; a pixel that a cell edge crosses may only
mix the colours it touches (Ghostscript's and the programs' own rounding
place edges to a fraction of a pixel). A control file, the Level 2 file of
the colour image with one data character changed, must be caught.

Inkscape 1.2 asks for its EPS import options in a dialog even when it
exports from the command line, and stops without a display, so it runs on a
virtual X server (Xvfb) and xdotool presses the dialog's OK. Scribus runs
without a display on Qt's offscreen platform. Exit status 0 when all hold, 1
otherwise, 77 (a skip, with the reason) where a program is not installed.
TAVREL_KEEP_WORK=1 keeps the scratch folder (files, pictures, logs).
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:
    print("skipped: Pillow (python3-pil) is not installed")
    sys.exit(77)

# Debian's python3 (with Pillow, and the modules Inkscape's import scripts
# need) comes before any other on PATH.
PATH = "/usr/bin:/bin:" + os.environ.get("PATH", "")
GS = shutil.which("gs", path=PATH)
if GS is None:
    print("skipped: Ghostscript (gs) is not installed")
    sys.exit(77)

PAGE_WIDTH = 468.0  # points: the picture's width on the page
RUN_SECONDS = 120


def tga(width, height, pixels, grey):
    """An uncompressed TGA image, first stored row at the bottom; `pixels`
    are rows top first of grey values or (r, g, b)."""
    kind, depth = (3, 8) if grey else (2, 24)
    data = bytearray(struct.pack("<BBBHHBHHHHBB", 0, 0, kind, 0, 0, 0, 0, 0, width, height,
                                 depth, 0))
    for row in reversed(pixels):
        for p in row:
            data += bytes([p]) if grey else bytes([p[2], p[1], p[0]])
    return bytes(data)


def images():
    """name -> (width, height, rows top first, grey)."""
    def value(i, k):
        return (i * 2654435761 >> (7 + 8 * k)) & 0xFF

    rgb = [[(value(y * 13 + x, 0), value(y * 13 + x, 1), value(y * 13 + x, 2)) for x in range(13)]
           for y in range(7)]
    grey = [[value(y * 9 + x, 1) for x in range(9)] for y in range(8)]
    return {
        "colour13x7": (13, 7, rgb, False),
        "grey9x8": (9, 8, grey, True),
        "one1x1": (1, 1, [[(0x33, 0x66, 0x99)]], False),
    }


FORMS = {"hex": [], "level2": ["--level", "2"], "level3": ["--level", "3"]}


def picture_height(width, height):
    """The picture's height in points: 468 points wide, pixels of the default
    aspect 800/1024, worked out here from those figures alone."""
    return height * ((800 * (PAGE_WIDTH / width)) / 1024)


def scribus_box(height):
    """The box as Scribus takes it: whole points, rounded outwards (the
    default form's two decimals too)."""
    return (72.0, 72.0, 540.0, float(math.ceil(72 + height)))


def make_files(batch, work):
    """name/form -> (eps path, Pillow's cells top first, picture height)."""
    files = {}
    for name, (width, height, rows, grey) in images().items():
        path = os.path.join(work, name + ".tga")
        with open(path, "wb") as f:
            f.write(tga(width, height, rows, grey))
        with Image.open(path) as im:
            decoded = im.convert("RGB")
        cells = [[decoded.getpixel((x, y)) for x in range(width)] for y in range(height)]
        for form, options in FORMS.items():
            out = os.path.join(work, form)
            os.makedirs(out, exist_ok=True)
            run = subprocess.run([batch, "-q", "-o", out] + options + [path],
                                 capture_output=True, text=True)
            eps = os.path.join(out, name + ".eps")
            if run.returncode != 0 or not os.path.exists(eps):
                raise SystemExit("tavrel-batch %s: %s" % (" ".join(options), run.stderr))
            files[name + "/" + form] = (eps, cells, picture_height(width, height))
    return files


def broken_copy(eps, work):
    """The file with one ASCII85 character of its image data changed: still
    a valid file, one group of four bytes different."""
    with open(eps, "rb") as f:
        lines = f.read().split(b"\r\n")
    at = lines.index(b"image") + 1
    line = bytearray(lines[at])
    line[1] = line[1] + 1 if line[1] < ord("r") else line[1] - 1
    lines[at] = bytes(line)
    path = os.path.join(work, "broken.eps")
    with open(path, "wb") as f:
        f.write(b"\r\n".join(lines))
    return path


def compare(picture, region, origin, size, cells):
    """Faults of `picture` (RGB, over white) inside `region` (x0, y0, x1, y1
    device pixels), where the image of `cells` covers `size` pixels from
    `origin`. A pixel inside one cell must have its colour; one that an edge
    crosses may only mix the colours it touches (white outside the image)."""
    px = picture.load()
    columns, rows = len(cells[0]), len(cells)
    cw, ch = size[0] / columns, size[1] / rows
    faults, seen = [], set()
    for y in range(region[1], region[3]):
        for x in range(region[0], region[2]):
            u, v = x - origin[0], y - origin[1]
            c0, c1 = math.floor(u / cw), math.ceil((u + 1) / cw) - 1
            r0, r1 = math.floor(v / ch), math.ceil((v + 1) / ch) - 1
            touched = [cells[r][c] for r in range(max(r0, 0), min(r1, rows - 1) + 1)
                       for c in range(max(c0, 0), min(c1, columns - 1) + 1)]
            outside = c0 < 0 or r0 < 0 or c1 >= columns or r1 >= rows
            if outside:
                touched.append((255, 255, 255))
            got = px[x, y]
            if len(touched) == 1 and not outside:
                seen.add((r0, c0))
                if got != touched[0]:
                    faults.append("(%d, %d) is %s, the image's pixel (%d, %d) is %s" %
                                  (x, y, got, c0, r0, touched[0]))
            elif any(not min(t[k] for t in touched) <= got[k] <= max(t[k] for t in touched)
                     for k in range(3)):
                faults.append("(%d, %d) on an edge is %s, outside the colours it touches %s" %
                              (x, y, got, sorted(set(touched))))
    if len(seen) != columns * rows:
        faults.append("only %d of the %d image pixels are covered whole by a device pixel" %
                      (len(seen), columns * rows))
    return faults


def over_white(png):
    with Image.open(png) as im:
        rgba = im.convert("RGBA")
    page = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
    return Image.alpha_composite(page, rgba).convert("RGB"), rgba


# Inkscape ---------------------------------------------------------------

def inkscape_skip_reason():
    if shutil.which("inkscape", path=PATH) is None:
        return "Inkscape is not installed"
    if shutil.which("ps2pdf", path=PATH) is None:
        return "Inkscape imports EPS through Ghostscript's ps2pdf, which is not installed"
    python = shutil.which("python3", path=PATH)
    modules = subprocess.run([python, "-c", "import lxml, cssselect, numpy"],
                             capture_output=True)
    if modules.returncode != 0:
        return ("Inkscape's EPS import script needs python3-lxml, python3-cssselect and "
                "python3-numpy, not all installed")
    for tool, package in (("Xvfb", "xvfb"), ("xdotool", "xdotool")):
        if shutil.which(tool, path=PATH) is None:
            return ("Inkscape 1.2 asks for its EPS import options in a dialog, so it runs on a "
                    "virtual display and xdotool presses OK: %s (%s) is not installed" %
                    (tool, package))
    return None


class Display:
    """A virtual X server of our own, on a display number it picks."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise SystemExit("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.server.terminate()
        self.server.wait()


def press_ok(env):
    """Presses OK (the dialog's lower right button) in Inkscape's EPS import
    dialog, if it is open; True when it was."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^EPS Input$"],
                           env=env, capture_output=True, text=True)
    windows = found.stdout.split()
    if found.returncode != 0 or not windows:
        return False
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", windows[0]], env=env,
                              capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in geometry.split())
    x = int(g["X"]) + int(g["WIDTH"]) - 46
    y = int(g["Y"]) + int(g["HEIGHT"]) - 20
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=env,
                   capture_output=True)
    return True


def inkscape_picture(eps, png, env, log):
    with open(log, "wb") as out:
        run = subprocess.Popen(["inkscape", eps, "--export-type=png", "--export-dpi=72",
                                "--export-filename=" + png], env=env, stdout=out,
                               stderr=subprocess.STDOUT)
        deadline = time.monotonic() + RUN_SECONDS
        pressed = 0.0
        while run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.25)
            if time.monotonic() - pressed > 2 and press_ok(env):
                pressed = time.monotonic()
        if run.poll() is None:
            run.kill()
            run.wait()
            return "Inkscape did not finish within %d s" % RUN_SECONDS
    if run.returncode != 0 or not os.path.exists(png):
        with open(log, errors="replace") as f:
            return "Inkscape failed (status %d): %s" % (run.returncode, f.read()[-2000:])
    return None


def check_inkscape(files, work):
    env = dict(os.environ, PATH=PATH, HOME=os.path.join(work, "home"), LANG="C.UTF-8",
               LANGUAGE="", LC_ALL="C.UTF-8", XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    display = Display()
    env["DISPLAY"] = display.name

    def faults_of(key, eps):
        png = os.path.join(work, key.replace("/", "-") + ".png")
        failed = inkscape_picture(eps, png, env, png + ".log")
        if failed:
            return [failed]
        _, cells, height = files[key]
        picture, rgba = over_white(png)
        # The page is the file's exact box (Ghostscript's), rounded to whole
        # pixels; the image fills it from the top left.
        want = (round(PAGE_WIDTH), round(height))
        if picture.size != want:
            return ["the picture is %d x %d pixels, the box %d x %d" % (picture.size + want)]
        opaque = [(x, y) for x in range(want[0]) for y in range(math.floor(height))
                  if rgba.getpixel((x, y))[3] != 255]
        faults = ["%d pixels inside the image are not opaque, first %s" %
                  (len(opaque), opaque[0])] if opaque else []
        return faults + compare(picture, (0, 0) + want, (0, 0), (PAGE_WIDTH, height), cells)

    try:
        return run_all(files, work, faults_of, "Inkscape")
    finally:
        display.close()


# Scribus ----------------------------------------------------------------

SCRIBUS_SCRIPT = r'''
import json, sys
import scribus
eps, pdf_name, report = sys.argv[1:4]
result = {}
try:
    scribus.newDocument((612, 792), (0, 0, 0, 0), scribus.PORTRAIT, 1, scribus.UNIT_POINTS,
                        scribus.PAGE_1, 0, 1)
    frame = scribus.createImage(36, 36, 100, 100)
    scribus.loadImage(eps, frame)
    scribus.setScaleFrameToImage(frame)
    result["size"] = scribus.getSize(frame)
    result["position"] = scribus.getPosition(frame)
    result["scale"] = scribus.getImageScale(frame)
    pdf = scribus.PDFfile()
    pdf.file = pdf_name
    pdf.compressmtd = 2  # Flate: the pixels as they are
    pdf.resolution = 72  # the file's raster at one pixel a point
    pdf.save()
except Exception as error:
    result["error"] = repr(error)
with open(report, "w") as f:
    json.dump(result, f)
'''


def scribus_skip_reason():
    if shutil.which("scribus", path=PATH) is None:
        return "Scribus is not installed"
    return None


def check_scribus(files, work):
    script = os.path.join(work, "place.py")
    with open(script, "w") as f:
        f.write(SCRIBUS_SCRIPT)
    env = dict(os.environ, PATH=PATH, HOME=os.path.join(work, "home"), LANG="C.UTF-8",
               LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

    def faults_of(key, eps):
        base = os.path.join(work, key.replace("/", "-"))
        report = base + ".json"
        try:
            run = subprocess.run(["scribus", "-g", "-ns", "-py", script, eps, base + ".pdf",
                                  report], env=env, capture_output=True, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            return ["Scribus did not finish within %d s" % RUN_SECONDS]
        if not os.path.exists(report):
            return ["Scribus ran no script (status %d): %s" % (run.returncode,
                                                                 run.stderr[-2000:])]
        with open(report) as f:
            result = json.load(f)
        if "error" in result or not os.path.exists(base + ".pdf"):
            return ["Scribus: %s" % result.get("error", "no PDF")]
        _, cells, height = files[key]
        box = scribus_box(height)
        want = (box[2] - box[0], box[3] - box[1])
        faults = []
        if any(abs(a - b) > 0.005 for a, b in zip(result["size"], want)) or \
                result["scale"] != [1.0, 1.0]:
            faults.append("the frame is %s at scale %s, the box %s at 1" %
                          (result["size"], result["scale"], list(want)))
        png = base + ".png"
        subprocess.run([GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r72",
                        "-o", png, base + ".pdf"], check=True, capture_output=True)
        picture, _ = over_white(png)
        # The frame's top left is 36 points in and down; the box's top edge
        # lies there, the image's own a fraction lower.
        left, top = 36, 36
        region = (left - 2, top - 2, left + math.ceil(want[0]) + 2, top + math.ceil(want[1]) + 2)
        origin = (left, top + box[3] - (72 + height))
        return faults + compare(picture, region, origin, (PAGE_WIDTH, height), cells)

    return run_all(files, work, faults_of, "Scribus")


# -------------------------------------------------------------------------

def run_all(files, work, faults_of, program):
    failures = []
    for key, (eps, _, _) in files.items():
        faults = faults_of(key, eps)
        print("%s %s: %s" % (program, key, "%d faults" % len(faults) if faults else "as Pillow"))
        failures += ["%s %s: %s" % (program, key, f) for f in faults[:5]]
    key = "colour13x7/level2"
    caught = faults_of(key, broken_copy(files[key][0], work))
    print("%s control (one data character changed): %s" %
          (program, "caught, %d faults" % len(caught) if caught else "NOT caught"))
    if not caught:
        failures.append("%s: a file with a changed data character passed" % program)
    return failures


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("inkscape", "scribus"):
        raise SystemExit(__doc__)
    batch, program = sys.argv[1], sys.argv[2]
    skip = inkscape_skip_reason() if program == "inkscape" else scribus_skip_reason()
    if skip:
        print("skipped: " + skip)
        return 77
    work = tempfile.mkdtemp(prefix="tavrel-consumers-")
    try:
        files = make_files(batch, work)
        check = check_inkscape if program == "inkscape" else check_scribus
        failures = check(files, work)
    finally:
        if not os.environ.get("TAVREL_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
