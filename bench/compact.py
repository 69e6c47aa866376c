#!/usr/bin/env python3
"""The compact EPS forms against the default one and ImageMagick's: sizes and times.

    compact.py BUILD_DIR [RUNS] [sizes|threads]

Three 24-bit images, made here: a photo (ImageMagick's seeded fractal plasma,
smoothed: 1024 x 768), a logo (ImageMagick's built-in logo: 640 x 480) and a
scan (a page of text set by Ghostscript at 150 dpi on its default paper, with
ImageMagick's seeded noise over it). Each is converted by tavrel (the default hex
form), by tavrel-batch --level 2 and --level 3 (one thread), and by
ImageMagick's convert from the same pixels as PPM to eps2: (its default:
binary run-length), eps2: -compress none (ASCII85), eps3: (its default) and
eps3: -compress zip (binary Flate). Prints a Markdown table of sizes and the
median wall time of RUNS runs of each. Needs ImageMagick's convert and
Ghostscript; says so and stops without them.

Then a 4096 x 4096 photo (the plasma again, at that size) on 1, 2, 4 and
all processors (taskset): each form through the library with the threads it
chooses (bench/convert_threads), and ImageMagick's ASCII85 and binary Flate
forms, in median seconds. "sizes" or "threads" prints only that table.
"""
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CONVERT = "/usr/bin/convert"
GS = "/usr/bin/gs"

TEXT_PAGE = b"""%!PS
/Times-Roman findfont 11 scalefont setfont
/y 740 def
0 1 56 {
  /n exch def
  60 y moveto
  (Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ) show
  n 7 mod 0 eq { /Times-Bold findfont 11 scalefont setfont (incididunt) show
                 /Times-Roman findfont 11 scalefont setfont } if
  /y y 12.5 sub def
} for
showpage
"""


def tga_from_ppm(ppm, tga):
    """A 24-bit uncompressed TGA image (bottom row first) of a binary PPM's pixels."""
    with open(ppm, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height, maxval = (int(v) for v in m.groups())
    if maxval != 255:
        sys.exit(f"{ppm}: not 8-bit")
    body = data[m.end() : m.end() + width * height * 3]
    rows = []
    for y in range(height - 1, -1, -1):
        rgb = body[y * width * 3 : (y + 1) * width * 3]
        bgr = bytearray(rgb)
        bgr[0::3], bgr[2::3] = rgb[2::3], rgb[0::3]
        rows.append(bytes(bgr))
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 24, 0)
    with open(tga, "wb") as f:
        f.write(header + b"".join(rows))
    return width, height


def make_images(work):
    run = lambda *a: subprocess.run(a, check=True, cwd=work, capture_output=True)
    run(CONVERT, "-seed", "7", "-size", "1024x768", "plasma:fractal", "-blur", "0x1", "-depth", "8",
        "photo.ppm")
    run(CONVERT, "logo:", "-depth", "8", "logo.ppm")
    with open(os.path.join(work, "page.ps"), "wb") as f:
        f.write(TEXT_PAGE)
    run(GS, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r150", "-o", "text.ppm",
        "page.ps")
    run(CONVERT, "text.ppm", "-seed", "7", "-attenuate", "0.4", "+noise", "Gaussian", "-depth", "8",
        "scan.ppm")
    images = {}
    for name in ("photo", "logo", "scan"):
        images[name] = tga_from_ppm(os.path.join(work, name + ".ppm"),
                                    os.path.join(work, name + ".tga"))
    return images


def timed(arguments, cwd, output, runs):
    """The median wall time of runs runs, each writing a new output; its size."""
    times = []
    for _ in range(runs):
        if os.path.exists(output):
            os.unlink(output)
        start = time.perf_counter()
        subprocess.run(arguments, check=True, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times), os.path.getsize(output)


def threads_table(build, work, runs):
    """The 4096 x 4096 photo's forms on 1, 2, 4 and all processors."""
    threads = os.path.join(build, "bench", "convert_threads")
    taskset = shutil.which("taskset")
    if not os.access(threads, os.X_OK) or taskset is None:
        print("compact.py: the threads table needs bench/convert_threads and taskset: skipped")
        return
    subprocess.run([CONVERT, "-seed", "7", "-size", "4096x4096", "plasma:fractal", "-blur", "0x1",
                    "-depth", "8", "big.ppm"], check=True, cwd=work, capture_output=True)
    width, height = tga_from_ppm(os.path.join(work, "big.ppm"), os.path.join(work, "big.tga"))
    every = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = sorted({c for c in (1, 2, 4, every) if c <= every})
    forms = [
        ("hex (EPSF-1.2)", lambda: ([threads, "0", "big.tga", "hex.eps", "0"], "hex.eps")),
        ("level 2", lambda: ([threads, "0", "big.tga", "l2.eps", "2"], "l2.eps")),
        ("level 3", lambda: ([threads, "0", "big.tga", "l3.eps", "3"], "l3.eps")),
        ("ImageMagick eps2: -compress none (ASCII85)",
         lambda: ([CONVERT, "big.ppm", "-compress", "none", "eps2:im2a.eps"], "im2a.eps")),
        ("ImageMagick eps3: -compress zip (binary Flate)",
         lambda: ([CONVERT, "big.ppm", "-compress", "zip", "eps3:im3z.eps"], "im3z.eps")),
    ]
    print(f"\n{width} x {height} photo, median seconds of {runs} runs on the first N processors "
          "(taskset); the library chooses its threads\n")
    print("| form | size | " + " | ".join(f"{c} processor{'s' if c > 1 else ''}" for c in counts)
          + " |")
    print("|" + "---|" * (len(counts) + 2))
    for label, command in forms:
        cells = []
        size = 0
        for count in counts:
            arguments, output = command()
            pinned = [taskset, "-c", f"0-{count - 1}"] + arguments
            seconds, size = timed(pinned, work, os.path.join(work, output), runs)
            cells.append(f"{seconds:.2f}")
        print(f"| {label} | {size:,} B | " + " | ".join(cells) + " |")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    only = sys.argv[3] if len(sys.argv) > 3 else None
    if not (os.access(CONVERT, os.X_OK) and os.access(GS, os.X_OK)):
        print("compact.py: needs ImageMagick (/usr/bin/convert) and Ghostscript: skipped")
        return 0
    tavrel = os.path.join(build, "tavrel")
    batch = os.path.join(build, "tavrel-batch")
    work = tempfile.mkdtemp(prefix="tavrel-compact-")
    try:
        if only == "threads":
            threads_table(build, work, runs)
            return 0
        images = make_images(work)
        forms = [
            ("tavrel (hex, EPSF-1.2)", lambda n: ([tavrel, n + ".tga", n + "-hex.eps"], n + "-hex.eps")),
            ("tavrel-batch --level 2", lambda n: ([batch, "-q", "-j", "1", "--level", "2", "-o", "l2",
                                                   n + ".tga"], "l2/" + n + ".eps")),
            ("tavrel-batch --level 3", lambda n: ([batch, "-q", "-j", "1", "--level", "3", "-o", "l3",
                                                   n + ".tga"], "l3/" + n + ".eps")),
            ("ImageMagick eps2: (binary run-length)",
             lambda n: ([CONVERT, n + ".ppm", "eps2:" + n + "-im2.eps"], n + "-im2.eps")),
            ("ImageMagick eps2: -compress none (ASCII85)",
             lambda n: ([CONVERT, n + ".ppm", "-compress", "none", "eps2:" + n + "-im2a.eps"],
                        n + "-im2a.eps")),
            ("ImageMagick eps3: (ASCII85)",
             lambda n: ([CONVERT, n + ".ppm", "eps3:" + n + "-im3.eps"], n + "-im3.eps")),
            ("ImageMagick eps3: -compress zip (binary Flate)",
             lambda n: ([CONVERT, n + ".ppm", "-compress", "zip", "eps3:" + n + "-im3z.eps"],
                        n + "-im3z.eps")),
        ]
        names = list(images)
        print(f"Sizes in bytes and median times of {runs} runs; zlib "
              + subprocess.run([sys.executable, "-c", "import zlib; print(zlib.ZLIB_RUNTIME_VERSION)"],
                               capture_output=True, text=True).stdout.strip()
              + " (Python's, for the record)\n")
        header = "| form | " + " | ".join(f"{n} {images[n][0]} x {images[n][1]}" for n in names) + " |"
        print(header)
        print("|" + "---|" * (len(names) + 1))
        for label, command in forms:
            cells = []
            for name in names:
                arguments, output = command(name)
                seconds, size = timed(arguments, work, os.path.join(work, output), runs)
                cells.append(f"{size:,} B, {seconds * 1000:.0f} ms")
            print(f"| {label} | " + " | ".join(cells) + " |")
        if only != "sizes":
            threads_table(build, work, runs)
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
