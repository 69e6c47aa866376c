#!/usr/bin/env python3
"""Whole-process benchmark: tavrel against the write floor and two peers.

    whole_process.py BUILD_DIR [RUNS]

Makes 4096 x 4096 test images (24 and 16-bit) and a 4096 x 64 one with the
project's own sample generator, then runs, alternately and RUNS times each:
tavrel; dd writing the same number of bytes (the write floor); netpbm's
pnmtops -noturn on the same pixels as PPM; ImageMagick's convert to eps2.
Prints medians, ratios and peak memory as a Markdown table.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


GNU_TIME = "/usr/bin/time"


def run(argv, cwd):
    """Runs argv; returns (seconds, peak resident KiB). The peak comes from
    GNU time when installed (a forked Python child would count Python's own
    pages), the seconds from the wall clock around the whole run."""
    report = os.path.join(cwd, ".peak")
    wrapped = [GNU_TIME, "-f", "%M", "-o", report] + argv if os.path.exists(GNU_TIME) else argv
    start = time.perf_counter()
    result = subprocess.run(wrapped, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}")
    peak = 0
    if os.path.exists(report):
        with open(report) as f:
            peak = int(f.read().split()[-1])
    return seconds, peak


def tga_to_ppm(tga, ppm):
    """The same pixels as a PPM (bottom-up TGA rows, so the PPM is flipped;
    the work for the peer is the same)."""
    with open(tga, "rb") as f:
        header = f.read(18)
        width = header[12] | header[13] << 8
        height = header[14] | header[15] << 8
        depth = (header[16] + 7) // 8
        f.read(header[0])
        with open(ppm, "wb") as out:
            out.write(b"P6 %d %d 255\n" % (width, height))
            for _ in range(height):
                row = f.read(width * depth)
                if depth == 3:
                    rgb = bytearray(len(row))
                    rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
                else:
                    rgb = bytearray()
                    for i in range(0, len(row), 2):
                        v = row[i] | row[i + 1] << 8
                        rgb += bytes(((v >> 10 & 31) * 255 // 31, (v >> 5 & 31) * 255 // 31,
                                      (v & 31) * 255 // 31))
                out.write(rgb)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tavrel = os.path.join(build, "tavrel")
    samples = os.path.join(build, "make_samples")
    pnmtops = shutil.which("pnmtops", path="/usr/bin")
    # Debian's ImageMagick, by its own path.
    convert = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert") if os.path.exists(p)), None)
    work = tempfile.mkdtemp(prefix="tavrel-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        images = [("4096 x 4096, 24-bit", "big24.tga", 4096, 4096, 24, True),
                  ("4096 x 4096, 16-bit", "big16.tga", 4096, 4096, 16, False),
                  ("4096 x 64, 24-bit", "small24.tga", 4096, 64, 24, False)]
        rows = []
        for label, name, w, h, bits, peers in images:
            subprocess.run([samples, "image", str(w), str(h), str(bits), name], cwd=work, check=True)
            subprocess.run([tavrel, name, "out.eps"], cwd=work, check=True, stdout=subprocess.DEVNULL)
            size = os.path.getsize(os.path.join(work, "out.eps"))
            commands = {"tavrel": [tavrel, name, "out.eps"],
                        "write floor (dd)": ["dd", "if=/dev/zero", "of=floor.bin", "bs=1M",
                                             f"count={-(-size // 1048576)}", "status=none"]}
            if peers:
                tga_to_ppm(os.path.join(work, name), os.path.join(work, "in.ppm"))
                if pnmtops:
                    commands["netpbm pnmtops -noturn"] = ["sh", "-c", f"{pnmtops} -noturn in.ppm > peer.ps"]
                if convert:
                    commands["ImageMagick eps2"] = [convert, name, "eps2:peer.eps"]
            times = {k: [] for k in commands}
            memory = {k: 0 for k in commands}
            for _ in range(runs):
                for key, argv in commands.items():
                    seconds, rss = run(argv, work)
                    times[key].append(seconds)
                    memory[key] = max(memory[key], rss)
            base = statistics.median(times["tavrel"])
            for key in commands:
                median = statistics.median(times[key])
                rows.append((label, key, median, base / median, memory[key]))
        print(f"Machine: {os.cpu_count()} cores; medians of {runs} alternating runs.\n")
        print("| Image | Program | Median s | tavrel / program | Peak memory |")
        print("|---|---|---|---|---|")
        for label, key, median, ratio, rss in rows:
            print(f"| {label} | {key} | {median:.3f} | {ratio:.2f} | {rss / 1024:.1f} MiB |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
