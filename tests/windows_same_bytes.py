#!/usr/bin/env python3
"""tavrel.exe under wine against the native tavrel: the same documents, the
same console bytes and the same exit statuses.

    windows_same_bytes.py NATIVE_TAVREL WINDOWS_TAVREL_EXE MAKE_SAMPLES

Each case runs in two fresh folders holding the same input files, one per
program; afterwards every file in the two folders must be byte for byte the
same, and so must standard output and the exit status. Inputs: the bundled
samples, images of every pixel size from the sample generator, fixtures with
the bytes a text-mode reader would stop at or change (0x1A, CR, LF), a layout
block, a colour map and an ID field, files from independent encoders (Pillow,
netpbm) where installed, the command-line cases and failed conversions. Then
the cases only Windows has: names that reach the input by another spelling.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

NATIVE, WINDOWS, SAMPLES = (os.path.abspath(p) for p in sys.argv[1:4])
ENV = dict(os.environ, WINEDEBUG="-all")


def tga(width, height, depth, pixels, id_field=b"", colour_map=0, map_bits=0, image_type=2):
    header = struct.pack("<BBBHHBHHHHBB", len(id_field), 1 if colour_map else 0, image_type,
                         0, colour_map, map_bits, 0, 0, width, height, depth, 0)
    return header + id_field + bytes(colour_map * ((map_bits + 7) // 8)) + pixels


def inputs():
    files = {}
    work = tempfile.mkdtemp()
    subprocess.run([SAMPLES, work], check=True)
    for name in os.listdir(work):
        with open(os.path.join(work, name), "rb") as f:
            files[name] = f.read()
    for width, height, bits in ((17, 9, 16), (33, 7, 24), (5, 300, 32), (1000, 3, 24)):
        name = f"gen{bits}.tga"
        subprocess.run([SAMPLES, "image", str(width), str(height), str(bits), name], cwd=work,
                       check=True)
        with open(os.path.join(work, name), "rb") as f:
            files[name] = f.read()
    shutil.rmtree(work)
    # Bytes a text-mode reader would stop at (0x1A) or change (CR, LF).
    files["ctrlz.pix"] = tga(6, 4, 24, bytes([0x1A, 0x0D, 0x0A] * 24))
    files["ctrlz16.pix"] = tga(8, 2, 16, bytes([0x1A, 0x0A, 0x0D, 0x1A] * 8))
    layout = struct.pack("<H", 0x008E) + struct.pack("<HHH", 0xF800, 0x07E0, 0x001F) + \
        struct.pack("<hh", 1024, 1024)
    files["565.pix"] = tga(9, 3, 16, bytes(range(54)), id_field=layout)
    files["mapped.tga"] = tga(4, 2, 24, bytes(range(24)), id_field=b"hello", colour_map=3,
                              map_bits=24)
    files["CUT.PIX"] = tga(10, 10, 24, bytes(100))  # rows cut short
    files["rle.tga"] = tga(2, 2, 24, bytes(12), image_type=10)
    try:  # Pillow, by Debian's own Python
        script = ("from PIL import Image\n"
                  "im = Image.new('RGB', (7, 5))\n"
                  "[im.putpixel((x, y), (x * 36, y * 60, 26)) for x in range(7) for y in range(5)]\n"
                  "im.save('pillow.tga')\n"
                  "Image.new('RGBA', (5, 3), (13, 10, 26, 200)).save('pillow32.tga')\n")
        work = tempfile.mkdtemp()
        subprocess.run(["/usr/bin/python3", "-c", script], cwd=work, check=True,
                       stderr=subprocess.DEVNULL)
        for name in ("pillow.tga", "pillow32.tga"):
            with open(os.path.join(work, name), "rb") as f:
                files[name] = f.read()
        shutil.rmtree(work)
    except (OSError, subprocess.CalledProcessError):
        print("Pillow not installed: no Pillow files")
    if shutil.which("ppmtotga"):
        ppm = b"P6 3 2 255\n" + bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 26, 13, 10] * 1) + \
            bytes([1, 2, 3, 4, 5, 6])
        files["netpbm.tga"] = subprocess.run(["ppmtotga", "-rgb", "-norle"], input=ppm,
                                             capture_output=True, check=True).stdout
    return files


def run(program, folder, arguments):
    argv = (["wine", program] if program.endswith(".exe") else [program]) + arguments
    result = subprocess.run(argv, cwd=folder, capture_output=True, env=ENV)
    run.errors = result.stderr.decode(errors="replace")
    return result.returncode, result.stdout


def snapshot(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def main():
    files = inputs()
    cases = [[name] for name in sorted(files)]
    cases += [[], ["SUNSET"], ["SUN.SET.PIX"], ["NONE.PIX"], ["SUNSET.PIX", "OUT.PS", "EXTRA"],
              ["SUNSET.PIX", "OUT"], ["SUNSET.PIX", "photo.pix"], ["SUNSET.PIX", "SUNSET.PIX"],
              ["sunset.Tga"], ["SUNSET.PIX", "none/out.eps"], ["CUT.PIX", "cut.eps"]]
    failures = 0
    for arguments in cases:
        results = []
        errors = []
        for program in (NATIVE, WINDOWS):
            folder = tempfile.mkdtemp(prefix="samebytes")
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            status, console = run(program, folder, arguments)
            results.append((status, console, snapshot(folder)))
            errors.append(run.errors)
            shutil.rmtree(folder)
        native, windows = results
        if native != windows:
            failures += 1
            print(f"DIFFERENT: tavrel {' '.join(arguments)}: native status {native[0]}, "
                  f"windows {windows[0]}; console same: {native[1] == windows[1]}; "
                  f"files same: {native[2] == windows[2]}; standard error: {errors}")
    print(f"{len(cases) - failures} of {len(cases)} cases give the same bytes")

    # tavrel-batch's compact forms (Flate by each build's zlib, of one
    # version): the same files but for their titles, the names as each
    # system spells them.
    batches = [os.path.join(os.path.dirname(p), "tavrel-batch") for p in (NATIVE, WINDOWS)]
    batches[1] += ".exe"
    for level in ("2", "3"):
        results = []
        for program in batches:
            folder = tempfile.mkdtemp(prefix="samebytes")
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            status, _ = run(program, folder, ["-q", "-j", "2", "--level", level, "."])
            made = {name: re.sub(rb"%%Title: [^\r]*\r\n", b"", data)
                    for name, data in snapshot(folder).items()}
            results.append((status, made))
            shutil.rmtree(folder)
        if results[0] != results[1] or not any(n.endswith(".eps") for n in results[0][1]):
            failures += 1
            print(f"DIFFERENT: tavrel-batch --level {level}: native status {results[0][0]}, "
                  f"windows {results[1][0]}; files same: {results[0][1] == results[1][1]}")
        else:
            print(f"tavrel-batch --level {level} gives the same bytes")

    # Only Windows: another spelling of the input is the input.
    for output in ("SUNSET.PIX.", "Sunset.pix."):
        folder = tempfile.mkdtemp(prefix="samebytes")
        with open(os.path.join(folder, "SUNSET.PIX"), "wb") as f:
            f.write(files["SUNSET.PIX"])
        status, console = run(WINDOWS, folder, ["SUNSET.PIX", output])
        unchanged = snapshot(folder) == {"SUNSET.PIX": files["SUNSET.PIX"]}
        said = f"Output {output} is the input file".encode() in console
        if status != 3 or not unchanged or not said:
            failures += 1
            print(f"WRONG: tavrel SUNSET.PIX {output}: status {status}, input unchanged "
                  f"{unchanged}, message {said}")
        shutil.rmtree(folder)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
