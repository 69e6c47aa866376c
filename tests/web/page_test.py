#!/usr/bin/env python3
"""The page in a real browser: headless Chromium driven by Selenium converts
what native tavrel-batch converts, with the same results, reasons and bytes.

  page_test.py SITE BATCH TAVREL [--screenshot PNG] [--bench]

SITE is the built page (build-web/site), BATCH and TAVREL the native
programs. The peer images are read where they are (../shared/peer-images
beside the project, or $TAVREL_PEER_IMAGES); without them that case is
skipped. --bench times a 4096 x 4096 image and 1,000 small ones in the page
against the native programs instead of testing.
"""
import argparse
import contextlib
import hashlib
import os
import shutil
import socket
import struct
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Beside the project (a clone), or beside the folder of worktrees.
PEER_IMAGES = os.environ.get("TAVREL_PEER_IMAGES") or next(
    (path for path in (os.path.join(os.path.dirname(ROOT), "shared", "peer-images"),
                       os.path.join(os.path.dirname(os.path.dirname(ROOT)), "shared",
                                    "peer-images")) if os.path.isdir(path)),
    os.path.join(os.path.dirname(ROOT), "shared", "peer-images"))
REASON_PREFIX = "tavrel-batch: "


def tga(width, height, depth=24, descriptor=0, data=None):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, depth,
                         descriptor)
    if data is None:
        row = bytes((x * 7 + 3) & 255 for x in range(width * (depth // 8)))
        data = b"".join(row[y % 97:] + row[:y % 97] for y in range(height))
    return header + data


def big_image(width=4096, height=4096):
    pattern = bytes(range(256)) * ((width * 3) // 256 + 2)
    rows = [pattern[y % 251:y % 251 + width * 3] for y in range(height)]
    return tga(width, height, 24, 0, b"".join(rows))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Server:
    """python3 -m http.server on a free port of the loopback address."""

    def __init__(self, site):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
             "--directory", site], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port)):
                return
            time.sleep(0.1)
        raise RuntimeError("the static server did not start")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/index.html"

    def stop(self):
        self.process.terminate()
        self.process.wait()


def browser(downloads, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1100,900"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # root: Chromium's sandbox refuses to start
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    driver.set_script_timeout(600)
    return driver


def open_page(driver, server):
    driver.get(server.url)
    WebDriverWait(driver, 60).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "idle")


def set_options(driver, origin=False, aspect="", level=""):
    if level or driver.find_elements(By.ID, "option-level"):
        Select(driver.find_element(By.ID, "option-level")).select_by_value(level)
    box = driver.find_element(By.ID, "option-origin")
    if box.is_selected() != origin:
        driver.execute_script("arguments[0].click()", box)
    field = driver.find_element(By.ID, "option-aspect")
    field.clear()
    if aspect:
        field.send_keys(aspect)


def pick(driver, input_id, paths, timeout=900):
    """Picks files (or one folder) and waits for the page's results: a list of
    {path, output, result, reason, sha256, size}."""
    driver.execute_script("document.body.dataset.state = 'picked'")
    driver.find_element(By.ID, input_id).send_keys("\n".join(paths))
    return results_when_done(driver, timeout)


def drop(driver, paths, timeout=900):
    """Drops files and folders on the page's drop zone as a drag from the
    desktop does (the browser's own drag input, with the files' paths)."""
    driver.execute_script("document.body.dataset.state = 'dropped'")
    x, y = driver.execute_script("""
        const box = document.getElementById("drop").getBoundingClientRect();
        return [box.x + box.width / 2, box.y + box.height / 2];""")
    data = {"items": [], "files": list(paths), "dragOperationsMask": 1}
    for kind in ("dragEnter", "dragOver", "drop"):
        driver.execute_cdp_cmd("Input.dispatchDragEvent",
                               {"type": kind, "x": x, "y": y, "data": data})
    return results_when_done(driver, timeout)


def results_when_done(driver, timeout):
    WebDriverWait(driver, timeout, poll_frequency=0.2).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "done")
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        (async () => {
          const out = [];
          for (const r of window.tavrelPage.results) {
            const item = {path: r.path, output: r.output || null, result: r.result,
                          reason: r.reason || "", milliseconds: r.milliseconds || 0,
                          readMilliseconds: r.readMilliseconds || 0,
                          roomAhead: r.roomAhead || 0, parts: r.parts ? r.parts.length : 0};
            if (r.parts || r.blob) {
              const data = await (r.blob || new Blob(r.parts)).arrayBuffer();
              const digest = await crypto.subtle.digest("SHA-256", data);
              item.sha256 = [...new Uint8Array(digest)]
                .map((b) => b.toString(16).padStart(2, "0")).join("");
              item.size = r.parts ? r.parts.reduce((sum, part) => sum + part.length, 0)
                                  : r.blob.size;
              if (item.size !== r.size) item.sha256 = `the row's size ${r.size} is not the file's`;
            }
            out.push(item);
          }
          done(out);
        })().catch((e) => done(String(e)));
    """)


def native_batch(batch, arguments, cwd, inputs_below):
    """tavrel-batch in cwd: {input path below: (converted, reason, sha256)} for the
    inputs named by inputs_below (input as reported -> path below), and its summary."""
    run = subprocess.run([batch, "-q", "-j", "2"] + arguments, cwd=cwd, capture_output=True,
                         text=True, check=False)
    reasons = {}
    summary = ""
    for line in run.stderr.splitlines():
        if not line.startswith(REASON_PREFIX):
            continue
        text = line[len(REASON_PREFIX):]
        if " converted, " in text and " refused, " in text:
            summary = text
            continue
        for reported, below in inputs_below.items():
            if text.startswith(reported + ": "):
                reasons[below] = text[len(reported) + 2:]
    return reasons, summary


def counts_of(summary):
    words = summary.split()
    return {words[i + 1].rstrip(","): int(words[i]) for i in range(0, 6, 2)}


class Run:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def case(self, name, function, *arguments):
        try:
            skipped = function(*arguments)
        except AssertionError as error:
            self.failed += 1
            print(f"FAIL {name}: {error}")
            return
        except Exception as error:  # noqa: BLE001 - any other fault fails the case, not the run
            self.failed += 1
            print(f"FAIL {name}: {type(error).__name__}: {error}")
            return
        if skipped:
            self.skipped += 1
            print(f"SKIP {name}: {skipped}")
        else:
            self.passed += 1
            print(f"PASS {name}")


def compare(page_results, expected_paths, native_reasons, native_output, check_counts=None):
    """Every image's result, reason and bytes as native tavrel-batch's."""
    by_path = {r["path"]: r for r in page_results}
    assert sorted(by_path) == sorted(expected_paths), (
        f"the page saw {sorted(set(by_path) ^ set(expected_paths))[:5]} otherwise")
    for path in expected_paths:
        result = by_path[path]
        output = native_output(path)
        if os.path.exists(output):
            assert result["result"] == "converted", f"{path}: {result['result']}: {result['reason']}"
            with open(output, "rb") as f:
                native = f.read()
            assert result["sha256"] == sha256(native), f"{path}: other bytes than native"
        else:
            assert result["result"] != "converted", f"{path}: converted, native did not"
            assert result["reason"] == native_reasons.get(path), (
                f"{path}: '{result['reason']}', native '{native_reasons.get(path)}'")
    if check_counts:
        page_counts = {kind: sum(r["result"] == kind for r in page_results)
                       for kind in ("converted", "refused", "failed")}
        assert page_counts == check_counts, f"page {page_counts}, native {check_counts}"


def image_paths(folder, prefix):
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            dot = name.rfind(".")
            if dot >= 0 and name[dot:].lower() in (".pix", ".tga", ".bpx"):
                below = os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/")
                found.append(f"{prefix}/{below}")
    return found


def check_zip(driver, work, results):
    """The zip downloaded through its button: one entry per EPS file, at its
    path, with its bytes."""
    zip_path = os.path.join(work, "downloads", "tavrel-eps.zip")
    with contextlib.suppress(FileNotFoundError):
        os.remove(zip_path)
    driver.find_element(By.ID, "download-all").click()
    WebDriverWait(driver, 300).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-zip") == "ready")
    deadline = time.time() + 60
    while not os.path.exists(zip_path) and time.time() < deadline:
        time.sleep(0.2)
    assert os.path.exists(zip_path), "no zip was downloaded"
    converted = {r["output"]: r["sha256"] for r in results if r["result"] == "converted"}
    with zipfile.ZipFile(zip_path) as archive:
        assert archive.testzip() is None, "a damaged entry"
        entries = {info.filename: sha256(archive.read(info)) for info in archive.infolist()}
    assert entries == converted, "the zip's entries differ from the converted files"
    driver.execute_script("document.body.dataset.zip = ''")


def download_row(driver, work, path, name):
    """One file's own download link: its bytes."""
    downloaded = os.path.join(work, "downloads", name)
    with contextlib.suppress(FileNotFoundError):
        os.remove(downloaded)
    driver.find_element(By.CSS_SELECTOR, f'tr[data-path="{path}"] a').click()
    deadline = time.time() + 60
    while not os.path.exists(downloaded) and time.time() < deadline:
        time.sleep(0.1)
    with open(downloaded, "rb") as f:
        return f.read()


def test_peer_folder(context):
    """The peer images' folder dropped: every file as native tavrel-batch gives
    it, then the zip of them all."""
    if not os.path.isdir(PEER_IMAGES):
        return f"no peer images at {PEER_IMAGES}"
    driver, server, work, args = context
    open_page(driver, server)
    set_options(driver)
    results = drop(driver, [PEER_IMAGES])
    assert isinstance(results, list), results
    native = os.path.join(work, "native-peers")
    os.makedirs(native)
    name = os.path.basename(PEER_IMAGES.rstrip("/"))
    paths = image_paths(PEER_IMAGES, name)
    reported = {os.path.join(PEER_IMAGES, p[len(name) + 1:]): p for p in paths}
    reasons, summary = native_batch(args.batch, ["-o", name, PEER_IMAGES], native, reported)
    compare(results, paths, reasons, lambda p: os.path.join(native, p[:p.rfind(".")] + ".eps"),
            counts_of(summary))
    check_zip(driver, work, results)
    return None


def test_mixed_files(context):
    """Files picked: a 4096 x 4096 image, a file whose data ends early and one
    that ends in its header among good ones, with --origin and --aspect 1/1."""
    driver, server, work, args = context
    folder = os.path.join(work, "mixed")
    os.makedirs(folder)
    files = {
        "big.tga": big_image(),
        "broken.tga": tga(64, 64)[:18 + 64 * 3 * 10],
        "header.tga": b"\x00\x00\x02\x00",
        "small.tga": tga(33, 7),
        "top first.pix": tga(20, 10, 32, 0x28,
                             bytes((i * 5) & 255 for i in range(20 * 10 * 4))),
        "sixteen.BPX": tga(17, 9, 16, 0x10, bytes((i * 3) & 255 for i in range(17 * 9 * 2))),
        "notes.txt": b"not an image",
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    open_page(driver, server)
    set_options(driver, origin=True, aspect="1/1")
    names = sorted(files)
    results = pick(driver, "pick-files", [os.path.join(folder, n) for n in names])
    assert isinstance(results, list), results
    if args.screenshot:
        driver.save_screenshot(args.screenshot)
    reasons, summary = native_batch(args.batch, ["--origin", "--aspect", "1/1"] + names, folder,
                                    {n: n for n in names})
    compare(results, names, reasons, lambda p: os.path.join(folder, p[:p.rfind(".")] + ".eps"),
            counts_of(summary))
    by_path = {r["path"]: r for r in results}
    assert by_path["notes.txt"]["result"] == "refused", by_path["notes.txt"]
    # One file's own download link.
    with open(os.path.join(folder, "small.eps"), "rb") as g:
        assert download_row(driver, work, "small.tga", "small.eps") == g.read(), (
            "the downloaded EPS file differs from native")
    assert by_path["broken.tga"]["result"] == "failed", by_path["broken.tga"]
    assert by_path["big.tga"]["result"] == "converted", by_path["big.tga"]
    return None


def test_batches_in_a_row(context):
    """Batches one after another in one page, against native tavrel-batch:
    each batch's EPS files are written into the room of the last batch's,
    which must end up holding the new file's bytes and no more; the compact
    form leaves most of its room unwritten and hands over a copy; past the
    page's hold limit the files come as Blobs. The rows' download and the zip
    give the same bytes."""
    driver, server, work, args = context
    folder = os.path.join(work, "in-a-row")
    os.makedirs(folder)
    images = {"a.tga": big_image(2048, 2048), "b.tga": big_image(2048, 1500),
              "c.tga": tga(300, 200)}
    for name, data in images.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    open_page(driver, server)
    hold_limit = driver.execute_script("return window.tavrelPage.holdLimit")
    steps = [  # names, level, the page's hold limit
        (["a.tga"], "", hold_limit),          # a new room
        (["b.tga"], "", hold_limit),          # in a's room, three quarters of it
        (["a.tga", "c.tga"], "3", hold_limit),  # a little of a's room, copied out
        (["a.tga"], "", hold_limit),          # in the room that copy left
        (["b.tga", "c.tga"], "", 0),          # as Blobs
    ]
    for step, (names, level, limit) in enumerate(steps):
        set_options(driver, level=level)
        driver.execute_script("window.tavrelPage.holdLimit = arguments[0]", limit)
        results = pick(driver, "pick-files", [os.path.join(folder, n) for n in names])
        assert isinstance(results, list), results
        options = ["--level", level] if level else []
        reasons, summary = native_batch(args.batch, options + names, folder,
                                        {n: n for n in names})
        compare(results, names, reasons,
                lambda p: os.path.join(folder, p[:p.rfind(".")] + ".eps"), counts_of(summary))
        as_blobs = driver.execute_script(
            "return window.tavrelPage.results.map((r) => Boolean(r.blob && !r.parts))")
        assert as_blobs == [limit == 0] * len(names), f"step {step}: Blobs {as_blobs}"
        if step == 1:
            with open(os.path.join(folder, "b.eps"), "rb") as f:
                assert download_row(driver, work, "b.tga", "b.eps") == f.read(), (
                    "b.eps downloaded differs from native")
        if step == 3:
            check_zip(driver, work, results)
    driver.execute_script("window.tavrelPage.holdLimit = arguments[0]", hold_limit)
    return None


def run_length(width, height, packets, depth=24):
    """A run-length TGA of `packets` runs of 128 pixels each."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, width, height, depth, 0)
    return header + (b"\xff" + bytes(range(1, depth // 8 + 1))) * packets


def test_rooms_made_ahead(context):
    """Large files in new workers, whose EPS rooms are made while the input is
    read: by the workers a batch leaves idle, split between two of them
    where they are enough and the room is large (the EPS file then comes in
    two parts), or, in a batch for every worker, by room makers of the
    workers' own, after a batch in which idle workers warmed the module up.
    A room the conversion takes is as large as the file written; there is
    none for a run-length header claiming far more rows than its bytes hold,
    for a small file, or for the compact form; and, from a copy of the page
    without its room maker's script (an old offline copy, say), none either
    way, with nothing waiting for one. Every result as native tavrel-batch's."""
    driver, server, work, args = context
    folder = os.path.join(work, "ahead")
    os.makedirs(folder)
    workers = driver.execute_script(
        "return Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 8))")
    grey = tga(1024, 1100, 8, 0, bytes((i * 13) & 255 for i in range(1024 * 1100)))
    grey = grey[:2] + b"\x03" + grey[3:]  # grey: one byte a pixel
    files = {"grey.tga": grey,
             "short.tga": tga(1024, 1024)[:18 + 1024 * 3 * 400],  # ends early
             "claims.tga": run_length(16000, 4000, 290000),  # 2320 rows of 4000
             "small.tga": tga(300, 200),
             "wide.tga": tga(1600, 1200)}  # an EPS file of 11.6 MB
    every = {f"grey{i}.tga": grey for i in range(workers)}  # a file for every worker
    files.update(every)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    bare = os.path.join(work, "site-without-room-maker")
    shutil.copytree(os.path.abspath(args.site), bare)
    os.remove(os.path.join(bare, "room_worker.js"))
    bare_server = Server(bare)
    made = dict.fromkeys(every, True)
    none = dict.fromkeys(every, False)
    runs = [  # the page's server, a new page, level, {name: a room made ahead}
        (server, True, "", {"grey.tga": True, "short.tga": True, "claims.tga": False,
                            "small.tga": False}),
        (server, True, "", {"wide.tga": True}),
        # The workers that warmed up convert too; the first one takes the
        # room of the last batch's file.
        (server, False, "", dict(made, **{"grey0.tga": False})),
        (server, True, "", made),
        (server, True, "3", {"grey.tga": False}),
        (bare_server, True, "", {"grey.tga": False, "short.tga": False}),
        (bare_server, True, "", none),
    ]
    try:
        for site, new_page, level, ahead in runs:
            names = sorted(ahead)
            if new_page:
                open_page(driver, site)  # new workers: no spare rooms
            set_options(driver, level=level)
            results = pick(driver, "pick-files", [os.path.join(folder, n) for n in names],
                           timeout=60)
            assert isinstance(results, list), results
            options = ["--level", level] if level else []
            reasons, summary = native_batch(args.batch, options + names, folder,
                                            {n: n for n in names})
            compare(results, names, reasons,
                    lambda p: os.path.join(folder, p[:p.rfind(".")] + ".eps"),
                    counts_of(summary))
            for result in results:
                name, room = result["path"], result["roomAhead"]
                assert (room > 0) == ahead[name], f"{name} at level '{level}': {room} ahead"
                if room and result["result"] == "converted":
                    assert room >= result["size"], f"{name}: a room of {room} for more"
                assert room <= 7 * len(files[name]), f"{name}: a room of {room} ahead"
                if name == "wide.tga":  # two idle workers made it, or one
                    parts = 2 if workers >= 3 else 1
                    assert result["parts"] == parts, f"{name} in {result['parts']} parts"
    finally:
        bare_server.stop()
    return None


def test_dropped_files(context):
    """Files dropped on the page: the same as native tavrel-batch on them, two
    that would give one output among them."""
    driver, server, work, args = context
    folder = os.path.join(work, "dropped")
    os.makedirs(folder)
    files = {"drop a.tga": tga(12, 5), "drop b.pix": tga(7, 3, 16), "readme.md": b"# not one",
             "twin.tga": tga(3, 3), "twin.PIX": tga(4, 4)}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    names = sorted(files)
    open_page(driver, server)
    set_options(driver)
    results = drop(driver, [os.path.join(folder, n) for n in names])
    assert isinstance(results, list), results
    reasons, summary = native_batch(args.batch, names, folder, {n: n for n in names})
    compare(results, names, reasons, lambda p: os.path.join(folder, p[:p.rfind(".")] + ".eps"),
            counts_of(summary))
    return None


def test_folder_picker(context):
    """A folder of folders picked: its images as native tavrel-batch converts
    them, its other files passed by."""
    driver, server, work, args = context
    folder = os.path.join(work, "picked")
    for below, data in {"one.tga": tga(6, 6), "inner/two.bpx": tga(5, 2, 32),
                        "inner/deeper/three.TGA": tga(9, 1), "inner/.hidden.pix": tga(2, 2),
                        "inner/notes.txt": b"text", "short.tga": tga(8, 8)[:40]}.items():
        os.makedirs(os.path.dirname(os.path.join(folder, below)), exist_ok=True)
        with open(os.path.join(folder, below), "wb") as f:
            f.write(data)
    open_page(driver, server)
    set_options(driver)
    results = pick(driver, "pick-folder", [folder])
    assert isinstance(results, list), results
    native = os.path.join(work, "native-picked")
    os.makedirs(native)
    paths = image_paths(folder, "picked")
    assert len(paths) == 5, paths
    reported = {os.path.join(folder, p[len("picked/"):]): p for p in paths}
    reasons, summary = native_batch(args.batch, ["-o", "picked", folder], native, reported)
    compare(results, paths, reasons, lambda p: os.path.join(native, p[:p.rfind(".")] + ".eps"),
            counts_of(summary))
    return None


def test_compact_forms(context):
    """The compact forms (--level 2 and 3) of the peer images, or of made ones
    without them, as native tavrel-batch writes them."""
    driver, server, work, args = context
    open_page(driver, server)
    if not driver.find_elements(By.ID, "option-level"):
        return "the page offers no compact form"
    folder = PEER_IMAGES
    if not os.path.isdir(folder):
        folder = os.path.join(work, "compact")
        for name, data in {"one.tga": tga(40, 30), "two.pix": tga(17, 9, 16),
                           "three.tga": tga(8, 8, 32, 0x20)}.items():
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    name = os.path.basename(folder.rstrip("/"))
    paths = image_paths(folder, name)
    reported = {os.path.join(folder, p[len(name) + 1:]): p for p in paths}
    for level in ("2", "3"):
        set_options(driver, level=level)
        results = drop(driver, [folder])
        assert isinstance(results, list), results
        native = os.path.join(work, f"native-level-{level}")
        os.makedirs(native)
        reasons, summary = native_batch(args.batch, ["--level", level, "-o", name, folder],
                                        native, reported)
        compare(results, paths, reasons,
                lambda p, native=native: os.path.join(native, p[:p.rfind(".")] + ".eps"),
                counts_of(summary))
    return None


def test_bad_option(context):
    """An aspect the options refuse: nothing is converted, the reason shown."""
    driver, server, work, _ = context
    open_page(driver, server)
    set_options(driver, aspect="0/3")
    path = os.path.join(work, "one.tga")
    with open(path, "wb") as f:
        f.write(tga(4, 4))
    driver.find_element(By.ID, "pick-files").send_keys(path)
    WebDriverWait(driver, 30).until(
        lambda d: "--aspect needs N/D" in d.find_element(By.ID, "summary").text)
    assert not driver.find_elements(By.CSS_SELECTOR, "#results tbody tr"), "converted anyway"
    return None


def test_offline(context):
    """Once loaded, the page opens and converts with the server gone."""
    driver, server, work, _ = context
    open_page(driver, server)
    WebDriverWait(driver, 60).until(lambda d: d.execute_script(
        "return navigator.serviceWorker && navigator.serviceWorker.controller !== null"))
    # Every file of the page fetched once under the service worker.
    driver.refresh()
    WebDriverWait(driver, 60).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "idle")
    path = os.path.join(work, "offline.tga")
    data = tga(9, 5)
    with open(path, "wb") as f:
        f.write(data)
    results = pick(driver, "pick-files", [path], timeout=60)
    server.stop()
    driver.refresh()
    WebDriverWait(driver, 60).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "idle")
    again = pick(driver, "pick-files", [path], timeout=60)
    assert again and again[0]["result"] == "converted", again
    assert again[0]["sha256"] == results[0]["sha256"], "other bytes offline"
    return None


def spread(times):
    return f"{statistics.median(times):.3f} s ({min(times):.3f}-{max(times):.3f})"


FIRST_PICKS = 5


def bench(context):
    """Times what a user waits for: from the pick (the page's change event) to
    the result shown with its EPS file ready in the page, in workers kept from
    batch to batch; the first after the page loads apart. Beside it the
    worker's share: reading the file, then converting it up to the EPS file
    handed to the page. The first after a load is timed after each of
    FIRST_PICKS loads. Native tavrel on all processors (a large image's rows
    on worker threads) and on one (taskset: one thread)."""
    driver, server, work, args = context
    big = os.path.join(work, "bench-big")
    os.makedirs(big)
    path = os.path.join(big, "big.tga")
    with open(path, "wb") as f:
        f.write(big_image())
    native_times, native_one = [], []
    for times, pin in ((native_times, []), (native_one, ["taskset", "-c", "0"])):
        for _ in range(5):
            started = time.perf_counter()
            subprocess.run(pin + [args.tavrel, "big.tga", "big.eps"], cwd=big, check=True,
                           stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - started)
    walls, reads, conversions = [], [], []
    firsts, first_reads, first_conversions = [], [], []
    rooms_ahead = 0  # of the first picks, those whose EPS room was made while reading
    for load in range(FIRST_PICKS):
        open_page(driver, server)  # new workers, their memory untouched
        for picked in range(1 if load < FIRST_PICKS - 1 else 6):
            results = pick(driver, "pick-files", [path])
            assert results[0]["result"] == "converted", results
            times = (walls, reads, conversions) if picked else (firsts, first_reads,
                                                                first_conversions)
            times[0].append(driver.execute_script("return window.tavrelPage.seconds"))
            times[1].append(results[0]["readMilliseconds"] / 1000)
            times[2].append(results[0]["milliseconds"] / 1000)
            rooms_ahead += not picked and results[0]["roomAhead"] > 0
    blob = driver.execute_script("""
        const r = window.tavrelPage.results[0];
        const started = performance.now();
        new Blob(r.parts);
        return (performance.now() - started) / 1000;""")
    default, one = statistics.median(native_times), statistics.median(native_one)
    wall, first = statistics.median(walls), statistics.median(firsts)
    print(f"4096 x 4096 24-bit, median (least-most) of 5: native tavrel {spread(native_times)} "
          f"(worker threads on {os.cpu_count()} processors), on one processor "
          f"{spread(native_one)} (one thread)")
    print(f"  the page, from the pick to the result: {spread(walls)} = {wall / default:.2f} x "
          f"native, {wall / one:.2f} x one processor")
    print(f"  the first after the page loaded, of {FIRST_PICKS} loads: {spread(firsts)} = "
          f"{first / default:.2f} x native, {first / one:.2f} x one processor; its room made "
          f"while reading in {rooms_ahead}")
    print(f"  in the worker: reading {spread(reads)}, converting to the EPS file handed over "
          f"{spread(conversions)}; the first: reading {spread(first_reads)}, converting "
          f"{spread(first_conversions)}; its Blob, made on the download's click: {blob:.3f} s")
    small = os.path.join(work, "bench-small")
    os.makedirs(small)
    for i in range(1000):
        with open(os.path.join(small, f"image{i:04d}.tga"), "wb") as f:
            f.write(tga(64 + i % 64, 48))
    native_small, page_small = [], []
    for round_ in range(3):
        started = time.perf_counter()
        subprocess.run([args.batch, "-q", "-o", os.path.join(work, f"small-out{round_}"), small],
                       check=True, stderr=subprocess.DEVNULL)
        native_small.append(time.perf_counter() - started)
        results = pick(driver, "pick-folder", [small])
        page_small.append(driver.execute_script("return window.tavrelPage.seconds"))
        assert sum(r["result"] == "converted" for r in results) == 1000
    workers = driver.execute_script("return navigator.hardwareConcurrency")
    print(f"1,000 small images (64-127 x 48), median (least-most) of 3: native tavrel-batch "
          f"{spread(native_small)}; the page {spread(page_small)} on "
          f"{min(max(workers, 1), 8)} workers")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("site")
    parser.add_argument("batch")
    parser.add_argument("tavrel")
    parser.add_argument("--screenshot")
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args()
    args.batch, args.tavrel = os.path.abspath(args.batch), os.path.abspath(args.tavrel)
    work = tempfile.mkdtemp(prefix="tavrel-page-")
    os.makedirs(os.path.join(work, "downloads"))
    server = Server(os.path.abspath(args.site))
    driver = browser(os.path.join(work, "downloads"), os.path.join(work, "profile"))
    run = Run()
    try:
        context = (driver, server, work, args)
        if args.bench:
            bench(context)
            return 0
        run.case("peer folder", test_peer_folder, context)
        run.case("mixed files", test_mixed_files, context)
        run.case("batches in a row", test_batches_in_a_row, context)
        run.case("rooms made ahead", test_rooms_made_ahead, context)
        run.case("dropped files", test_dropped_files, context)
        run.case("folder picker", test_folder_picker, context)
        run.case("compact forms", test_compact_forms, context)
        run.case("bad option", test_bad_option, context)
        run.case("offline", test_offline, context)
    finally:
        driver.quit()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"web page: {run.passed} passed, {run.failed} failed, {run.skipped} skipped")
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
