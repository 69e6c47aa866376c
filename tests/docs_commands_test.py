#!/usr/bin/env python3
"""The tavrel-batch commands the README and the man page print, run as
printed.

    docs_commands_test.py TAVREL_BATCH README.md tavrel-batch.1.in

Each command is read from the documents (the README's sh blocks, the man
page's EXAMPLES), then run by sh in a scratch tree of its own: HOME is a
scratch folder whose scans/ holds a few small TGA images, the working
folder is ~ (~/scans for a shell's *, which is to name the images there)
and the built
tavrel-batch comes first on PATH. What the command's options promise is
then checked: status 0, an EPS beside each image or under -o, only stale
outputs rewritten under -u, nothing written under -n, the -v lines, a
shell's * run again (and with -u) still status 0, and the stored-order
line that --origin does away with. Exit status 0 when all hold, 1
otherwise, 77 (a skip) without a POSIX shell and find.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

if os.name == "nt" or shutil.which("sh") is None or shutil.which("find") is None:
    print("skipped: needs a POSIX sh and find")
    sys.exit(77)

# name -> descriptor byte (0x20: top row stored first)
IMAGES = {"a.tga": 0x00, "Top.TGA": 0x20, "sub/b.PIX": 0x00, "sub/c.bpx": 0x00, "sub/d.tga": 0x00}
STORED_ORDER_NOTE = "painted in stored order"


def tga(descriptor):
    """A 2 x 1 true-colour image, uncompressed, 24-bit."""
    return bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, descriptor]) + b"\x10\x20\x30\x40\x50\x60"


def strip_comment(line):
    return re.sub(r"\s+#\s.*$", "", line).rstrip()


def readme_commands(path):
    commands, in_sh = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("```"):
                in_sh = line.strip() == "```sh" if not in_sh else False
                continue
            if in_sh and "tavrel-batch" in line:
                commands.append(("README.md", strip_comment(line)))
    return commands


def readme_transcripts(path):
    """The README's printed runs: a block whose first line is "$ tavrel-batch
    ...", then the lines it wrote."""
    blocks, block, fenced = [], [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("```"):
                if fenced and block and block[0].startswith("$ tavrel-batch"):
                    blocks.append((block[0][2:], block[1:]))
                fenced, block = not fenced, []
            elif fenced:
                block.append(line)
    return blocks


def masked(line):
    """A line with its counts and time left open."""
    return re.sub(r"[0-9.]+ s$", "T s", re.sub(r"\b[0-9]+ (?=(converted|refused|failed|skipped|stored))", "N ", line))


def check_transcript(batch, command, printed):
    """The printed run, run in a tree its lines name: the same lines (counts
    and time left open), the summary last, status 1 (a file refused)."""
    faults = []
    with tempfile.TemporaryDirectory(prefix="tavrel-docs-") as scratch:
        folder = shlex.split(command)[-1]
        os.makedirs(os.path.join(scratch, folder))
        for name in set(re.findall(r"(?<=: )%s/[^ :()]+" % re.escape(folder), "\n".join(printed))):
            broken = any(l.startswith("tavrel-batch: %s: the file ends inside its header" % name) for l in printed)
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(tga(0)[:10] if broken else tga(0))
        if any(STORED_ORDER_NOTE in l for l in printed):
            with open(os.path.join(scratch, folder, "top.tga"), "wb") as f:
                f.write(tga(0x20))
        r = run(batch, scratch, scratch, command)
        got = r.stderr.splitlines()
        if r.returncode != 1:
            faults.append("status %d, not 1" % r.returncode)
        if sorted(map(masked, got)) != sorted(map(masked, printed)) or masked(got[-1:][0] if got else "") != masked(printed[-1]):
            faults.append("wrote %r" % got)
    return faults


def man_commands(path):
    commands, section, in_nf, pending = [], "", False, ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                section = line[3:].strip()
                continue
            if section != "EXAMPLES":
                continue
            if line == ".nf":
                in_nf = True
            elif line == ".fi":
                in_nf = False
            elif in_nf:
                text = strip_comment(line.replace("\\-", "-"))
                pending = pending + " " + text.strip() if pending else text
                if pending.endswith("|"):
                    continue  # the pipeline goes on on the next line
                if "tavrel-batch" in pending:
                    commands.append(("tavrel-batch.1", pending))
                pending = ""
    return commands


def batch_arguments(command, home):
    """The arguments of the command's tavrel-batch, ~ as the shell expands it."""
    words = shlex.split(command[command.rindex("tavrel-batch") :])[1:]
    return [home + w[1:] if w.startswith("~/") else w for w in words]


def option_value(args, short, long):
    for i, a in enumerate(args):
        if a == short or a == long:
            return args[i + 1]
        if a.startswith(long + "="):
            return a[len(long) + 1 :]
    return None


def snapshot(root):
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            s = os.stat(p)
            state[os.path.relpath(p, root)] = (s.st_mtime_ns, s.st_size, s.st_ino)
    return state


def run(batch_dir, cwd, home, command):
    env = dict(os.environ, HOME=home, PATH=batch_dir + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(["sh", "-c", command], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def check(batch, origin, command):
    """The faults found running one printed command; empty when it holds."""
    faults = []
    with tempfile.TemporaryDirectory(prefix="tavrel-docs-") as scratch:
        home = os.path.join(scratch, "home")
        scans = os.path.join(home, "scans")
        for name, descriptor in IMAGES.items():
            os.makedirs(os.path.dirname(os.path.join(scans, name)), exist_ok=True)
            with open(os.path.join(scans, name), "wb") as f:
                f.write(tga(descriptor))
        args = batch_arguments(command, home)
        cwd = scans if "*" in args else home  # a shell's * is meant to name the images here
        out = option_value(args, "-o", "--output")
        files_from = option_value(args, "--files-from", "--files-from") is not None
        dry, update, verbose = "-n" in args, "-u" in args, "-v" in args
        # The images the command names: find's selection for a list (its -name pattern), else all.
        pattern = re.search(r"-name '([^']*)'", command)
        names = [n for n in IMAGES if not files_from or re.fullmatch(pattern.group(1).replace(".", r"\.").replace("*", ".*"), os.path.basename(n))]
        # How tavrel-batch is given each image: by the shell's *, by find's start
        # path (under -o its whole relative path, a leading / and ./ left out) or
        # below the folder named.
        start = re.search(r"find (\S+)", command)
        start = (home + start.group(1)[1:] if start.group(1).startswith("~") else start.group(1)) if start else None
        if files_from:
            spelled = {n: os.path.join(start, n) for n in names}
            below = {n: re.sub(r"^(\./|/)+", "", spelled[n]) for n in names}
        else:
            spelled = {n: n if "*" in args else os.path.join(scans, n) for n in names}
            below = {n: n for n in names}
        outputs = {n: os.path.join(out, os.path.splitext(below[n])[0] + ".eps") if out else os.path.join(scans, os.path.splitext(n)[0] + ".eps") for n in names}

        stale = set(names)
        if update:
            # An interrupted run: every output made, one lost, one input newer than its output.
            for n in names:
                made = run(batch, cwd, home, "tavrel-batch -q -o %s %s" % (shlex.quote(os.path.dirname(outputs[n])), shlex.quote(os.path.join(scans, n))))
                if made.returncode != 0 or not os.path.exists(outputs[n]):
                    return ["setting up -u: %s not made: %s" % (outputs[n], made.stderr.strip())]
            lost, newer = names[0], names[-1]
            os.remove(outputs[lost])
            t = os.stat(outputs[newer]).st_mtime_ns + 10**9
            os.utime(os.path.join(scans, newer), ns=(t, t))
            stale = {lost, newer}
        before = snapshot(home)

        r = run(batch, cwd, home, command)
        if r.returncode != 0:
            faults.append("status %d: %s" % (r.returncode, r.stderr.strip()))
        after = snapshot(home)
        lines = r.stdout.splitlines()
        if dry:
            if after != before:
                faults.append("a dry run changed the tree")
        for n in names:
            made = after.get(os.path.relpath(outputs[n], home))
            if dry:
                continue
            if made is None:
                faults.append("no output %s" % outputs[n])
                continue
            with open(outputs[n], "rb") as f:
                first = f.readline()
            want = b"EPSF-3.0" if "--level" in " ".join(args) else b"EPSF-1.2"
            if not first.startswith(b"%!PS-Adobe-") or want not in first:
                faults.append("%s starts %r" % (outputs[n], first))
            key = os.path.relpath(outputs[n], home)
            if update and n not in stale and before.get(key) != made:
                faults.append("-u rewrote %s, which was up to date" % outputs[n])
        if not dry:
            extra = set(after) - set(before) - {os.path.relpath(o, home) for o in outputs.values()}
            if extra:
                faults.append("files nobody asked for: %s" % sorted(extra))
        if verbose or dry:
            for n in names:
                want = "%s -> %s" if n in stale else "%s: %s is up to date"
                want = want % (spelled[n], outputs[n] if out else os.path.splitext(spelled[n])[0] + ".eps")
                if want not in lines:
                    faults.append("no line %r on stdout: %r" % (want, lines))
        if not dry and "-q" not in args:
            noted = STORED_ORDER_NOTE in r.stderr
            if noted != (not origin(args) and "Top.TGA" in stale & set(names)):
                faults.append("the stored-order line %s" % ("shown under --origin" if noted else "missing"))
        if "*" in command.split() and not dry:
            # A shell's * again names the EPS files too; again with -u: both pass them over.
            for again in (command, command.replace("tavrel-batch", "tavrel-batch -u", 1)):
                r = run(batch, cwd, home, again)
                if r.returncode != 0 or set(snapshot(home)) != set(after):
                    faults.append("%r after it: status %d: %s" % (again, r.returncode, r.stderr.strip()))
    return faults


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    batch = os.path.dirname(os.path.abspath(sys.argv[1]))
    if os.path.basename(sys.argv[1]) != "tavrel-batch":
        print("the program must be named tavrel-batch, as the documents call it")
        return 2
    commands = readme_commands(sys.argv[2]) + man_commands(sys.argv[3])
    # Every document holds some; a parser that finds none has lost them.
    for doc in ("README.md", "tavrel-batch.1"):
        if sum(1 for d, _ in commands if d == doc) < 3:
            print("FAIL: fewer than 3 tavrel-batch commands found in %s" % doc)
            return 1
    failed = 0
    for doc, command in commands:
        faults = check(batch, lambda args: "--origin" in args, command)
        print("%s %s: %s" % ("FAIL" if faults else "ok  ", doc, command))
        for fault in faults:
            print("      " + fault)
        failed += bool(faults)
    transcripts = readme_transcripts(sys.argv[2])
    if not transcripts:
        print("FAIL: no printed run of tavrel-batch found in README.md")
        return 1
    for command, printed in transcripts:
        faults = check_transcript(batch, command, printed)
        print("%s README.md: $ %s (its %d lines)" % ("FAIL" if faults else "ok  ", command, len(printed)))
        for fault in faults:
            print("      " + fault)
        failed += bool(faults)
    total = len(commands) + len(transcripts)
    print("%d of %d commands as printed hold" % (total - failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
