#!/usr/bin/env python3
"""tavrel-batch on a tree of 20,000 small images, against the folder floor.

    folder_tree.py BUILD_DIR [RUNS]

The tree: 1,000 folders four levels deep (10 x 10 x 10 under the root), 20
images in each, a mix of 24-bit 64 x 64 (most), 16-bit 48 x 48, 32-bit
96 x 32 and 24-bit 256 x 8. Each run converts the whole tree beside the
images (every output removed and every dirty page written back first,
outside the time), alternating:

  tavrel-batch -q .     the search, the plan and the conversions, on every
                        processor
  folder floor          bench/folder_floor on the same files, as many
                        threads: each input read, each output created and
                        given the mean output size (the same bytes in all)
  find                  find . -name '*.tga' (the search alone, a floor)

Then one run on a pseudo-terminal of 80 columns, which records when each
status line is drawn: the search's count ("N found, searching") must be
drawn before the first conversion's line, and count less than the whole
tree at first. Prints a Markdown table of medians, least to most. The files
are in the page cache (just written): on a cold cache the search takes a
third of the run, and its count is redrawn every 100 ms.
"""
import fcntl
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

FOLDERS_PER_LEVEL = 10
IMAGES_PER_FOLDER = 20
# (width, height, bits, how many of each 20)
MIX = ((64, 64, 24, 14), (48, 48, 16, 2), (96, 32, 32, 2), (256, 8, 24, 2))


def tga(width, height, bits, seed):
    """An uncompressed true-colour TGA image, bottom row first."""
    header = bytes([0, 0, 2] + [0] * 9) + struct.pack("<HHBB", width, height, bits,
                                                      8 if bits == 32 else 0)
    size = width * height * bits // 8
    pattern = bytes((seed + j * 7) & 255 for j in range(256))
    return header + (pattern * (size // 256 + 1))[:size]


def make_tree(root):
    """The tree; returns the images' paths relative to root."""
    kinds = [kind for kind in MIX for _ in range(kind[3])]
    images = {kind: tga(kind[0], kind[1], kind[2], i) for i, kind in enumerate(MIX)}
    names = []
    n = FOLDERS_PER_LEVEL
    for a in range(n):
        for b in range(n):
            for c in range(n):
                folder = os.path.join(f"a{a}", f"b{b}", f"c{c}")
                os.makedirs(os.path.join(root, folder))
                for i, kind in enumerate(kinds):
                    name = os.path.join(folder, f"img{i:02d}.tga")
                    with open(os.path.join(root, name), "wb") as f:
                        f.write(images[kind])
                    names.append(name)
    return names


def clean(root):
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".eps"):
                os.unlink(os.path.join(folder, name))
    os.sync()


def output_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files
                     if f.endswith(".eps"))
    return total


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f} to {max(values):.3f})"


def status_draws(batch, root, columns=80):
    """tavrel-batch . on a pseudo-terminal: (seconds, text) of each status
    line drawn, and the run's seconds."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    child = subprocess.Popen([batch, "."], cwd=root, stdin=slave, stdout=slave, stderr=slave)
    start = time.perf_counter()
    os.close(slave)
    draws = []
    pending = b""
    while True:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        now = time.perf_counter() - start
        pending += chunk
        # Each draw goes back to the line's start first.
        *pieces, pending = pending.split(b"\r")
        for piece in pieces:
            text = piece.decode("utf-8", "replace").strip()
            if text:
                draws.append((now, text))
    if pending.strip():
        draws.append((time.perf_counter() - start, pending.decode("utf-8", "replace").strip()))
    child.wait()
    os.close(master)
    return draws, time.perf_counter() - start


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    batch = os.path.join(build, "tavrel-batch")
    floor = os.path.join(build, "bench", "folder_floor")
    threads = len(os.sched_getaffinity(0))
    work = tempfile.mkdtemp(prefix="tavrel-tree-")
    try:
        root = os.path.join(work, "tree")
        start = time.perf_counter()
        names = make_tree(root)
        made = time.perf_counter() - start
        subprocess.run([batch, "-q", "."], cwd=root, check=True, stderr=subprocess.DEVNULL)
        total = output_bytes(root)
        mean = total // len(names)
        commands = {"tavrel-batch -q .": [batch, "-q", "."],
                    f"folder floor, {threads} threads": [floor, str(threads), str(mean)] + names,
                    "find . -name '*.tga'": ["find", ".", "-name", "*.tga"]}
        times = {key: [] for key in commands}
        for _ in range(runs):
            for key, argv in commands.items():
                clean(root)
                begin = time.perf_counter()
                subprocess.run(argv, cwd=root, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                times[key].append(time.perf_counter() - begin)
        print(f"{len(names)} images in {FOLDERS_PER_LEVEL ** 3} folders, four levels; "
              f"{total / 1e6:.0f} MB of EPS; {threads} processors; made in {made:.1f} s; "
              f"medians of {runs} alternating runs, least to most in brackets.\n")
        print("| Program | Seconds | / folder floor |")
        print("|---|---|---|")
        base = statistics.median(times[f"folder floor, {threads} threads"])
        for key, values in times.items():
            print(f"| {key} | {spread(values)} | {statistics.median(values) / base:.2f} |")
        clean(root)
        draws, seconds = status_draws(batch, root)
        searching = [(t, s) for t, s in draws if s.endswith("found, searching")]
        done = [(t, s) for t, s in draws if " done, " in s]
        print(f"\nOn a pseudo-terminal ({seconds:.2f} s): {len(searching)} search lines, "
              f"{len(done)} conversion lines.")
        for t, s in searching[:3] + searching[3:][-1:]:
            print(f"  {t:.3f} s  {s}")
        if done:
            print(f"  {done[0][0]:.3f} s  {done[0][1]}  (the first conversion line)")
        held = (searching and done and searching[0][0] < done[0][0] and
                int(searching[0][1].split()[0]) < len(names))
        print(f"The search counted on screen before it ended: {'yes' if held else 'NO'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
