#!/usr/bin/env python3
"""Whole-process benchmark: tavrel against the write floor and two peers.

    whole_process.py BUILD_DIR [RUNS] [targets]

("targets": only the table of targets by processors.)

Makes test images with the project's own sample generator, then runs each
group's commands alternately, RUNS times each, and prints medians, ratios and
peak memory as a Markdown table, then the targets and whether they held:

  4096 x 4096, 24-bit   tavrel; the read and write floor (bench/floor: the
                        input read and as many bytes as tavrel's output
                        written, with the sizes fastest on the machine);
                        dd writing as many bytes (the write floor);
                        netpbm pnmtops -noturn on the same pixels as PPM;
                        ImageMagick convert to eps2
  the same, pinned      tavrel and the floors, each under taskset on one processor
  4096 x 4096, 16-bit   tavrel; the floors (also pinned; 32-bit pinned too)
  16384 x 16384, 24-bit tavrel and the floors, on every processor (the rows
                        on worker threads) and pinned to one
  4096 x 64, 24-bit     tavrel; the write floor
  64 x 64, 24-bit       tavrel; pnmtops -noturn (the whole process: start-up
                        is most of it)
  10,000 x 64 x 64      the conversion library in one process on every
                        processor (bench/many_images) against xargs -P of
                        the program on the same files
  folders               tavrel-batch on a folder of 10,000 images of 64 x 64
                        and one of 200 of 1024 x 1024, against xargs -P of
                        the program and a Pillow loop in one process

Then the targets on 1, 2, 3, 4 and all processors (taskset on the first
ones this process may use), each with its floor beside it, medians and the
spread (least to most) of the runs:

  one thread            tavrel against the same conversion with the rows in
                        order on one thread (bench/convert_threads 1): the
                        workers never lose (at most 1.0 x)
  the write alone       with 4 or more processors, tavrel against writing
                        the output's bytes alone (dd): at most 1.05 x
  one core              on one processor, tavrel against the read and write
                        floor: at most 1.10 x (24-, 32- and 16-bit); beside
                        it, with no target, tavrel against the loop's floor
                        (bench/loop_floor: the same reads and writes and
                        the same hex loop, nothing else)
  folders               tavrel-batch against the folder floor
                        (bench/folder_floor: each input read, each output
                        created and written, on as many threads): 10,000
                        images of 64 x 64 at most 1.3 x, 200 of 1024 x 1024
                        at most 1.05 x

Times come from the wall clock around each process, started directly, each
writing a new file (earlier outputs are removed, and every dirty page written
back, first, outside the time);
peak memory from one more run of each under GNU time where it is installed
(a forked Python child would count Python's own pages).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


GNU_TIME = "/usr/bin/time"
TASKSET = shutil.which("taskset")


OUTPUTS = ("out.eps", "floor.bin", "peer.ps", "peer.eps")


def run(argv, cwd, stdout_name=None):
    """Runs argv with standard output to stdout_name (or nowhere); returns
    seconds. Every program writes a new file: the outputs of earlier runs are
    removed first, outside the time, so that none pays for emptying one."""
    for name in OUTPUTS:
        if os.path.exists(os.path.join(cwd, name)):
            os.unlink(os.path.join(cwd, name))
    # Earlier runs' dirty pages written back first, outside the time too.
    os.sync()
    start = time.perf_counter()
    out = open(os.path.join(cwd, stdout_name), "wb") if stdout_name else subprocess.DEVNULL
    try:
        result = subprocess.run(argv, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
    finally:
        if stdout_name:
            out.close()
    if result.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}")
    return seconds


def peak_kib(argv, cwd, stdout_name=None):
    """The peak resident memory of one run, by GNU time; 0 without it."""
    if not os.path.exists(GNU_TIME):
        return 0
    report = os.path.join(cwd, ".peak")
    run([GNU_TIME, "-f", "%M", "-o", report] + argv, cwd, stdout_name)
    with open(report) as f:
        return int(f.read().split()[-1])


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


def many_images(build, work, runs):
    """Seconds (medians) for 10,000 64 x 64 24-bit images: one process
    through the library on every processor, and xargs -P of the program."""
    folder = os.path.join(work, "many")
    os.makedirs(folder)
    header = bytes([0, 0, 2] + [0] * 9) + (64).to_bytes(2, "little") * 2 + bytes([24, 0])
    names = []
    for i in range(10000):
        name = f"m{i:05d}.tga"
        pixels = bytes((i + j * 7) & 255 for j in range(256)) * (64 * 64 * 3 // 256)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(header + pixels)
        names.append(name)
    processors = str(len(os.sched_getaffinity(0)))
    library = [os.path.join(build, "bench", "many_images"), processors] + names
    listing = os.path.join(folder, "names")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    program = ["sh", "-c", f"xargs -P {processors} -n 1 {os.path.join(build, 'tavrel')} "
               f"<names >/dev/null"]
    times = {"library": [], "xargs": []}
    for _ in range(max(1, runs // 2)):
        for key, argv in (("library", library), ("xargs", program)):
            for eps in os.listdir(folder):
                if eps.endswith(".eps"):
                    os.unlink(os.path.join(folder, eps))
            start = time.perf_counter()
            subprocess.run(argv, cwd=folder, check=True, stdout=subprocess.DEVNULL)
            times[key].append(time.perf_counter() - start)
    return statistics.median(times["library"]), statistics.median(times["xargs"])


PILLOW_LOOP = """
import os, sys
from PIL import Image
for name in sorted(os.listdir('.')):
    if name.endswith('.tga'):
        Image.open(name).save(name[:-4] + '.eps')
"""


def batch_folders(build, work, runs):
    """Rows for tavrel-batch on two folders (10,000 images of 64 x 64 and 200
    of 1024 x 1024, 24-bit), against xargs -P of the program and a Pillow
    loop in one process, alternating; each ratio from the same runs."""
    batch = os.path.join(build, "tavrel-batch")
    tavrel = os.path.join(build, "tavrel")
    python = "/usr/bin/python3"
    pillow = subprocess.run([python, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0
    processors = str(len(os.sched_getaffinity(0)))
    rows = []
    for label, count, size in (("10,000 x 64 x 64", 10000, 64), ("200 x 1024 x 1024", 200, 1024)):
        folder = os.path.join(work, f"folder{size}")
        os.makedirs(folder)
        header = bytes([0, 0, 2] + [0] * 9) + size.to_bytes(2, "little") * 2 + bytes([24, 0])
        names = []
        for i in range(count):
            name = f"f{i:05d}.tga"
            pixels = bytes((i + j * 7) & 255 for j in range(256)) * (size * size * 3 // 256)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(header + pixels)
            names.append(name)
        with open(os.path.join(folder, "names"), "w") as f:
            f.write("\n".join(names) + "\n")
        commands = {
            "tavrel-batch": [batch, "-q", "."],
            f"xargs -P {processors} of tavrel": [
                "sh", "-c", f"xargs -P {processors} -n 1 {tavrel} <names >/dev/null"],
        }
        if pillow:
            commands["Pillow, one process"] = [python, "-c", PILLOW_LOOP]
        times = {key: [] for key in commands}
        for _ in range(max(1, runs // 2)):
            for key, argv in commands.items():
                for eps in os.listdir(folder):
                    if eps.endswith(".eps"):
                        os.unlink(os.path.join(folder, eps))
                start = time.perf_counter()
                subprocess.run(argv, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                times[key].append(time.perf_counter() - start)
        base = statistics.median(times["tavrel-batch"])
        for key in commands:
            median = statistics.median(times[key])
            rows.append((f"{label}, every processor", key, median, base / median))
        shutil.rmtree(folder, ignore_errors=True)
    return rows


PROCESSOR_COUNTS = (1, 2, 3, 4, None)  # None: every processor


def processor_set(count):
    """The first `count` processors this process may use, for taskset."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed if count is None else allowed[:count]
    return ",".join(str(c) for c in chosen)


def timed_alternately(commands, runs, cwd, prepare):
    """Runs each command in turn in cwd, runs times, prepare() before each
    (outside the time); seconds by command."""
    times = {key: [] for key in commands}
    for _ in range(runs):
        for key, argv in commands.items():
            prepare()
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=cwd)
            times[key].append(time.perf_counter() - start)
    return times


def spread(values):
    return f"{statistics.median(values):.4f} ({min(values):.4f} to {max(values):.4f})"


def target_rows(build, work, runs, images, floor_argv, dd_argv):
    """The targets on each processor count: rows of (target, processors,
    tavrel, floor name, floor, ratio, limit)."""
    tavrel = os.path.join(build, "tavrel")
    one_thread = os.path.join(build, "bench", "convert_threads")
    loop_floor = os.path.join(build, "bench", "loop_floor")
    rows = []

    def clean():
        for name in OUTPUTS:
            if os.path.exists(os.path.join(work, name)):
                os.unlink(os.path.join(work, name))
        os.sync()

    for label, name in images:
        for count in PROCESSOR_COUNTS:
            cpus = processor_set(count)
            shown = "all" if count is None else str(count)
            pin = [TASKSET, "-c", cpus]
            commands = {"tavrel": pin + [tavrel, name, "out.eps"],
                        "one thread": pin + [one_thread, "1", name, "out.eps"],
                        "write alone": pin + dd_argv(name)}
            if count == 1:
                commands["read and write floor"] = pin + floor_argv(name)
                if os.path.exists(loop_floor):
                    commands["loop floor"] = pin + [loop_floor, name, "floor.bin"]
            times = timed_alternately(commands, runs, work, clean)
            base = times["tavrel"]
            rows.append((f"{label}: tavrel at most 1.0 x one thread", shown, spread(base),
                         "one thread", spread(times["one thread"]),
                         statistics.median(base) / statistics.median(times["one thread"]), 1.0))
            if count is None or count >= 4:
                rows.append((f"{label}: at most 1.05 x writing the bytes alone", shown,
                             spread(base), "dd", spread(times["write alone"]),
                             statistics.median(base) / statistics.median(times["write alone"]),
                             1.05))
            if count == 1:
                floor_times = times["read and write floor"]
                rows.append((f"{label}: one core at most 1.10 x the floor", shown, spread(base),
                             "read and write floor", spread(floor_times),
                             statistics.median(base) / statistics.median(floor_times), 1.10))
                if "loop floor" in times:
                    loop_times = times["loop floor"]
                    rows.append((f"{label}: one core against its loop's floor (no target)", shown,
                                 spread(base), "loop floor", spread(loop_times),
                                 statistics.median(base) / statistics.median(loop_times), None))
    return rows


def folder_target_rows(build, work, runs):
    """tavrel-batch against the folder floor on each processor count."""
    batch = os.path.join(build, "tavrel-batch")
    floor = os.path.join(build, "bench", "folder_floor")
    rows = []
    for label, count, size, limit in (("10,000 x 64 x 64", 10000, 64, 1.3),
                                      ("200 x 1024 x 1024", 200, 1024, 1.05)):
        folder = os.path.join(work, f"targets{size}")
        os.makedirs(folder)
        header = bytes([0, 0, 2] + [0] * 9) + size.to_bytes(2, "little") * 2 + bytes([24, 0])
        names = []
        for i in range(count):
            name = f"f{i:05d}.tga"
            pixels = bytes((i + j * 7) & 255 for j in range(256)) * (size * size * 3 // 256)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(header + pixels)
            names.append(name)
        subprocess.run([batch, "-q", "-j1", "."], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        output_size = os.path.getsize(os.path.join(folder, names[0][:-4] + ".eps"))

        def clean():
            for eps in os.listdir(folder):
                if eps.endswith(".eps"):
                    os.unlink(os.path.join(folder, eps))
            os.sync()

        for processors in PROCESSOR_COUNTS:
            cpus = processor_set(processors)
            threads = len(cpus.split(","))
            shown = "all" if processors is None else str(processors)
            pin = [TASKSET, "-c", cpus]
            commands = {"tavrel-batch": pin + [batch, "-q", f"-j{threads}", "."],
                        "folder floor": pin + [floor, str(threads), str(output_size)] + names}
            times = timed_alternately(commands, runs, folder, clean)
            base = times["tavrel-batch"]
            rows.append((f"{label} folder: tavrel-batch at most {limit} x the floor", shown,
                         spread(base), "folder floor", spread(times["folder floor"]),
                         statistics.median(base) / statistics.median(times["folder floor"]),
                         limit))
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def print_target_rows(rows, runs):
    print(f"Targets by processors (taskset); medians of {runs} alternating runs, "
          "least to most in brackets.\n")
    print("| Target | Processors | tavrel s | Floor | Floor s | Ratio | Held |")
    print("|---|---|---|---|---|---|---|")
    for target, shown, base, floor_name, floor_value, ratio, limit in rows:
        held = "-" if limit is None else "yes" if ratio <= limit else "NO"
        print(f"| {target} | {shown} | {base} | {floor_name} | {floor_value} | {ratio:.2f} | "
              f"{held} |")
    print()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tavrel = os.path.join(build, "tavrel")
    samples = os.path.join(build, "make_samples")
    pnmtops = shutil.which("pnmtops", path="/usr/bin")
    # Debian's ImageMagick, by its own path.
    convert = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
                    if os.path.exists(p)), None)
    work = tempfile.mkdtemp(prefix="tavrel-bench-", dir=os.environ.get("BENCH_DIR"))

    def floor(name):
        """dd writing as many bytes as tavrel's output of the image."""
        subprocess.run([tavrel, name, "out.eps"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(os.path.join(work, "out.eps"))
        return ["dd", "if=/dev/zero", "of=floor.bin", "bs=1M",
                f"count={-(-size // 1048576)}", "status=none"]

    floor_program = os.path.join(build, "bench", "floor")
    floor_sizes = {}

    def read_write_floor(name):
        """The bench's floor program reading the image and writing as many
        bytes as tavrel's output, with the read size, write size and
        reservation that are fastest here for the image's size (tried once an
        image, three runs each; an image of more than 100 MB tries 1 MiB reads
        and fewer write sizes, since each try takes a second)."""
        subprocess.run([tavrel, name, "out.eps"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        size = str(os.path.getsize(os.path.join(work, "out.eps")))
        if name not in floor_sizes:
            large = os.path.getsize(os.path.join(work, name)) > 100_000_000
            read_sizes = (1048576,) if large else (131072, 1048576, 4194304)
            write_sizes = (1048576, 4194304) if large else (131072, 524288, 1048576, 4194304)
            best = None
            for read_size in read_sizes:
                for write_size in write_sizes:
                    for reserve in ("0", "1", "2"):
                        argv = [floor_program, name, "floor.bin", size, str(read_size),
                                str(write_size), reserve]
                        seconds = statistics.median(run(argv, work) for _ in range(3))
                        if best is None or seconds < best[0]:
                            best = (seconds, read_size, write_size, reserve)
            floor_sizes[name] = dict(read=best[1], write=best[2], reserve=best[3])
        chosen = floor_sizes[name]
        return [floor_program, name, "floor.bin", size, str(chosen["read"]),
                str(chosen["write"]), chosen["reserve"]]

    def pinned(argv):
        # The first processor this process may use (all of them, unless the
        # bench itself runs under taskset).
        return [TASKSET, "-c", str(min(os.sched_getaffinity(0)))] + argv

    try:
        made = set()
        if TASKSET and os.path.exists(floor_program):
            images = []
            for label, name, w, h, bits in (("4096 x 4096, 24-bit", "big24.tga", 4096, 4096, 24),
                                            ("4096 x 4096, 32-bit", "big32.tga", 4096, 4096, 32),
                                            ("4096 x 4096, 16-bit", "big16.tga", 4096, 4096, 16),
                                            ("16384 x 16384, 24-bit", "huge24.tga", 16384, 16384,
                                             24)):
                subprocess.run([samples, "image", str(w), str(h), str(bits), name], cwd=work,
                               check=True)
                made.add(name)
                images.append((label, name))
            rows = target_rows(build, work, runs, images, read_write_floor, floor)
            if os.path.exists(os.path.join(build, "tavrel-batch")):
                rows += folder_target_rows(build, work, runs)
            print_target_rows(rows, runs)
        if len(sys.argv) > 3 and sys.argv[3] == "targets":
            return
        # (label, image name, width, height, bits, peers, pinned)
        groups = [("4096 x 4096, 24-bit", "big24.tga", 4096, 4096, 24, True, False),
                  ("4096 x 4096, 24-bit, one processor", "big24.tga", 4096, 4096, 24, False, True),
                  ("4096 x 4096, 16-bit", "big16.tga", 4096, 4096, 16, False, False),
                  ("4096 x 4096, 16-bit, one processor", "big16.tga", 4096, 4096, 16, False, True),
                  ("4096 x 4096, 32-bit, one processor", "big32.tga", 4096, 4096, 32, False, True),
                  ("16384 x 16384, 24-bit", "huge24.tga", 16384, 16384, 24, False, False),
                  ("16384 x 16384, 24-bit, one processor", "huge24.tga", 16384, 16384, 24, False,
                   True),
                  ("4096 x 64, 24-bit", "small24.tga", 4096, 64, 24, False, False),
                  ("64 x 64, 24-bit", "tiny24.tga", 64, 64, 24, True, False)]
        rows = []
        ratios = {}
        for label, name, w, h, bits, peers, pin in groups:
            if pin and not TASKSET:
                continue
            if name not in made:
                subprocess.run([samples, "image", str(w), str(h), str(bits), name], cwd=work,
                               check=True)
                made.add(name)
            # (argv, standard output file)
            commands = {"tavrel": ([tavrel, name, "out.eps"], None)}
            if w * h > 64 * 64:
                if os.path.exists(floor_program):
                    commands["read and write floor"] = (read_write_floor(name), None)
                commands["write floor (dd)"] = (floor(name), None)
            if pin:
                commands = {key: (pinned(argv), out) for key, (argv, out) in commands.items()}
            if peers:
                tga_to_ppm(os.path.join(work, name), os.path.join(work, "in.ppm"))
                if pnmtops:
                    commands["netpbm pnmtops -noturn"] = ([pnmtops, "-noturn", "in.ppm"], "peer.ps")
                if convert and w * h > 64 * 64:
                    commands["ImageMagick eps2"] = ([convert, name, "eps2:peer.eps"], None)
            times = {key: [] for key in commands}
            for _ in range(runs):
                for key, (argv, out) in commands.items():
                    times[key].append(run(argv, work, out))
            base = statistics.median(times["tavrel"])
            for key, (argv, out) in commands.items():
                median = statistics.median(times[key])
                ratios[(label, key)] = base / median
                rows.append((label, key, median, base / median, peak_kib(argv, work, out)))
        many = None
        if os.path.exists(os.path.join(build, "bench", "many_images")):
            many = many_images(build, work, runs)
            rows.append(("10,000 x 64 x 64, every processor", "library, one process", many[0],
                         1.0, None))
            rows.append(("10,000 x 64 x 64, every processor", "xargs -P of the program", many[1],
                         many[0] / many[1], None))
            ratios[("10,000 x 64 x 64, every processor", "xargs -P of the program")] = (
                many[0] / many[1])
        if os.path.exists(os.path.join(build, "tavrel-batch")):
            for label, key, median, ratio in batch_folders(build, work, runs):
                rows.append((label, key, median, ratio, None))
                ratios[(label, key)] = ratio
        print(f"Machine: {os.cpu_count()} processors; medians of {runs} alternating runs.\n")
        print("| Image | Program | Median s | tavrel / program | Peak memory |")
        print("|---|---|---|---|---|")
        for label, key, median, ratio, rss in rows:
            memory = "-" if rss is None else f"{rss / 1024:.1f} MiB"
            print(f"| {label} | {key} | {median:.4f} | {ratio:.2f} | {memory} |")
        targets = [("4096 x 4096, 24-bit", "read and write floor", 0.999),
                   ("16384 x 16384, 24-bit", "read and write floor", 0.999),
                   ("16384 x 16384, 24-bit, one processor", "read and write floor", 1.10),
                   ("4096 x 4096, 24-bit, one processor", "read and write floor", 1.10),
                   ("4096 x 4096, 16-bit, one processor", "read and write floor", 1.10),
                   ("4096 x 4096, 32-bit, one processor", "read and write floor", 1.10),
                   ("4096 x 4096, 24-bit", "write floor (dd)", 1.3),
                   ("4096 x 4096, 24-bit, one processor", "write floor (dd)", 1.3),
                   ("4096 x 4096, 16-bit", "write floor (dd)", 1.3),
                   ("4096 x 4096, 24-bit", "netpbm pnmtops -noturn", 0.5),
                   ("4096 x 4096, 24-bit", "ImageMagick eps2", 0.125),
                   ("64 x 64, 24-bit", "netpbm pnmtops -noturn", 0.7),
                   ("10,000 x 64 x 64, every processor", "xargs -P of the program", 1 / 3)]
        processors = len(os.sched_getaffinity(0))
        for label in ("10,000 x 64 x 64, every processor", "200 x 1024 x 1024, every processor"):
            small = label.startswith("10,000")
            targets.append((label, f"xargs -P {processors} of tavrel", 0.1 if small else 0.999))
            targets.append((label, "Pillow, one process", 0.999))
        print("\n| Target | tavrel / program | Held |")
        print("|---|---|---|")
        for label, key, limit in targets:
            if (label, key) in ratios:
                ratio = ratios[(label, key)]
                held = "yes" if ratio <= limit else "NO"
                print(f"| {label}: at most {limit:.3g} x {key} | {ratio:.2f} | {held} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
