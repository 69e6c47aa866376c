#!/usr/bin/env python3
"""The other TGA kinds against the same pixels stored uncompressed.

    kinds.py BUILD_DIR [RUNS]

Each image is converted by bench/convert_threads on one thread, as tavrel-batch
converts it (one conversion a processor), so every row compares one thread
with one thread: run-length
true colour, grey and colour-mapped images, each beside the same pixels
stored uncompressed (type 2, 3 or 1), 4096 x 4096. Three pictures: a photo
(runs seldom longer than two pixels: mostly raw packets), blocks (runs of 4
to 16 pixels, as in screenshots) and a logo (runs of 64 pixels). Runs alternate, RUNS times each (default 7); medians. The target:
a run-length image within 1.2 x the time of its uncompressed twin.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SIZE = 4096
TARGET = 1.2


def header(image_type, depth, map_length=0):
    return struct.pack("<BBBHHBHHHHBB", 0, 1 if map_length else 0, image_type, 0, map_length,
                       24 if map_length else 0, 0, 0, SIZE, SIZE, depth, 0)


def packets(row, bytes_per_pixel):
    """A row's run-length packets: runs of 2 or more as run packets."""
    out = bytearray()
    n = len(row) // bytes_per_pixel
    pixel = lambda i: row[i * bytes_per_pixel:(i + 1) * bytes_per_pixel]
    i = 0
    while i < n:
        run = 1
        while i + run < n and run < 128 and pixel(i + run) == pixel(i):
            run += 1
        if run >= 2:
            out.append(0x80 | (run - 1))
            out += pixel(i)
            i += run
            continue
        j = i + 1
        while j < n and j - i < 128 and not (j + 1 < n and pixel(j) == pixel(j + 1)):
            j += 1
        out.append(j - i - 1)
        out += row[i * bytes_per_pixel:j * bytes_per_pixel]
        i = j
    return bytes(out)


def rows(picture, bytes_per_pixel):
    """32 distinct rows, each repeated down the image."""
    made = []
    for y in range(32):
        row = bytearray()
        for x in range(SIZE):
            if picture == "photo":
                v = (x * 7 + y * 13 + (x * x) // 97) & 255
                v ^= (x >> 1) & 1
            elif picture == "blocks":
                v = ((x // (4 + y % 13)) * 29 + y) & 255
            else:
                v = ((x // 64) * 40 + y * 8) & 255
            row += bytes([v, (v * 3) & 255, (v * 5) & 255][:bytes_per_pixel])
        made.append(bytes(row))
    return made


def write_pair(folder, picture, kind):
    """The uncompressed image and its run-length twin."""
    bytes_per_pixel = {"true colour": 3, "grey": 1, "colour-mapped": 1}[kind]
    plain_type = {"true colour": 2, "grey": 3, "colour-mapped": 1}[kind]
    colour_map = bytes(i * 37 & 255 for i in range(256 * 3)) if kind == "colour-mapped" else b""
    made = rows(picture, bytes_per_pixel)
    encoded = [packets(r, bytes_per_pixel) for r in made]
    names = []
    for packed in (False, True):
        name = os.path.join(folder, "%s-%s-%s.tga" % (picture, kind.replace(" ", "-"),
                                                      "rle" if packed else "plain"))
        with open(name, "wb") as f:
            f.write(header(plain_type + (8 if packed else 0), 8 * bytes_per_pixel,
                           256 if colour_map else 0))
            f.write(colour_map)
            for y in range(SIZE):
                f.write(encoded[y % 32] if packed else made[y % 32])
        names.append(name)
    return names


def seconds(program, tga, out):
    eps = os.path.join(out, "out.eps")
    if os.path.exists(eps):
        os.unlink(eps)
    os.sync()
    start = time.perf_counter()
    subprocess.run([program, "1", tga, eps], check=True)
    return time.perf_counter() - start


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    batch = os.path.join(sys.argv[1], "bench", "convert_threads")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    held = True
    print("| picture | kind | uncompressed, ms | run-length, ms | ratio | run-length size |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
        out = os.path.join(work, "out")
        os.mkdir(out)
        for picture in ("photo", "blocks", "logo"):
            for kind in ("true colour", "grey", "colour-mapped"):
                plain, packed = write_pair(work, picture, kind)
                times = {plain: [], packed: []}
                for _ in range(runs):
                    for name in (plain, packed):
                        times[name].append(seconds(batch, name, out))
                a, b = statistics.median(times[plain]), statistics.median(times[packed])
                ratio = b / a
                held = held and ratio <= TARGET
                print("| %s | %s | %.1f | %.1f | %.2f | %.0f %% |" % (
                    picture, kind, 1000 * a, 1000 * b, ratio,
                    100.0 * os.path.getsize(packed) / os.path.getsize(plain)))
                os.unlink(plain)
                os.unlink(packed)
    print("\nrun-length within %.1f x its uncompressed twin: %s" % (TARGET, "held" if held else
                                                                    "NOT held"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
