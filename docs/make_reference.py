#!/usr/bin/env python3
"""The library's reference: one section-3 man page per installed header,
made from the header's own comments.

    make_reference.py OUT_DIR      writes the pages (tavrel_<header>.3)
    make_reference.py --check DIR  fails when DIR's pages are not what the
                                   headers make, or when a function that an
                                   installed header declares is missing
    make_reference.py --help       this text

Any other argument that starts with '-' is refused (status 2), so that a
mistyped option never becomes a folder of pages.

The installed headers are the ones CMakeLists.txt installs. A page holds the
header's opening comment, then every function, record and constant declared
in it with the comment above it.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DECLARATION = re.compile(r"^(?:inline |constexpr |using |struct |enum |class |[A-Za-z_][\w:<>*& ]*)")
FUNCTION = re.compile(r"^(?:inline )?[A-Za-z_][\w:<>*&, ]*?[\s*&]([a-z_][a-z0-9_]*)\(")


def installed_headers():
    """src/... paths of the headers CMakeLists.txt installs, in its order."""
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    headers = []
    for block in re.findall(r"install\(FILES ([^)]*)\)", text):
        headers += [word for word in block.split() if word.startswith("src/") and word.endswith(".h")]
    return headers


def version():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    return re.search(r"project\(tavrel VERSION ([0-9.]+)", text).group(1)


def roff(text):
    """Text as roff: backslashes and leading dots and quotes escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    lines = []
    for line in text.split("\n"):
        if line.startswith(".") or line.startswith("'"):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def parse(path):
    """(opening comment, [(kind, name, declaration, comment)])."""
    lines = open(os.path.join(ROOT, path)).read().split("\n")
    opening = []
    i = 0
    while i < len(lines) and lines[i].startswith("//"):
        opening.append(lines[i][3:].rstrip() if lines[i] != "//" else "")
        i += 1
    entries = []
    comment = []
    depth = 0  # braces: declarations at depth 1, inside namespace tavrel
    in_namespace = False
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if line.startswith("namespace tavrel {"):
            in_namespace, depth, comment = True, 0, []
            i += 1
            continue
        if not in_namespace:
            i += 1
            continue
        if depth == 0 and stripped.startswith("//"):
            comment.append(stripped[2:].strip())
            i += 1
            continue
        if depth == 0 and stripped and not stripped.startswith("#") and not stripped.startswith("}"):
            if stripped.startswith("namespace {") or stripped.startswith("namespace detail"):
                depth += stripped.count("{") - stripped.count("}")
                comment = []
                i += 1
                continue
            # The whole declaration: up to its ';' or its body's '{'.
            statement = [stripped]
            while not re.search(r"[;{]\s*$", statement[-1]) and i + 1 < len(lines):
                i += 1
                statement.append(lines[i].strip())
            text = " ".join(statement)
            opened = text.count("{") - text.count("}")
            head = text.split("{")[0].strip() if "{" in text else text.rstrip(";").strip()
            function = FUNCTION.match(head)
            if head.startswith("struct ") or head.startswith("enum ") or head.startswith("class "):
                name = re.match(r"(?:struct|class|enum(?: \[\[nodiscard\]\])?) (\w+)", head).group(1)
                entries.append(("type", name, head, " ".join(comment)))
            elif head.startswith("constexpr ") and "(" not in head.split("=")[0]:
                before = head.split("=")[0].strip()
                name = re.search(r"(\w+)$", before).group(1)
                shown = before + ";" if "{" in text else head + ";"
                entries.append(("constant", name, shown, " ".join(comment)))
            elif head.startswith("using "):
                name = re.match(r"using (\w+)", head).group(1)
                entries.append(("type", name, head + ";", " ".join(comment)))
            elif function:
                entries.append(("function", function.group(1), head + ";", " ".join(comment)))
            comment = []
            depth += opened
            i += 1
            continue
        depth += line.count("{") - line.count("}")
        if depth < 0:
            break
        if not stripped:
            comment = []
        i += 1
    return opening, entries


def page_name(path):
    return "tavrel_" + os.path.splitext(os.path.basename(path))[0]


def page(path, headers):
    opening, entries = parse(path)
    include = "tavrel/" + path[len("src/"):]
    name = page_name(path)
    first = " ".join(opening[: opening.index("")] if "" in opening else opening)
    summary = re.split(r"(?<=[a-z)])\. ", first)[0].rstrip(".") if first else include
    out = [
        '.TH %s 3 "" "tavrel %s" "tavrel library"' % (name.upper(), version()),
        ".SH NAME",
        "%s \\- %s" % (name, roff(summary[0].lower() + summary[1:])),
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <%s>" % include,
        ".fi",
        ".PP",
        "Every name below is in",
        ".BR \"namespace tavrel\" .",
        ".SH DESCRIPTION",
    ]
    # Paragraphs flow; lines indented by two or more blanks (tables, call
    # orders) stay as they are.
    paragraph, verbatim = [], []
    for line in opening + [""]:
        if line.startswith("  "):
            if paragraph:
                out += [".PP", roff(" ".join(paragraph))]
                paragraph = []
            verbatim.append(line)
            continue
        if verbatim:
            out += [".PP", ".nf"] + [roff(text) for text in verbatim] + [".fi"]
            verbatim = []
        if line:
            paragraph.append(line.strip())
        elif paragraph:
            out += [".PP", roff(" ".join(paragraph))]
            paragraph = []
    for kind, title in (("function", "FUNCTIONS"), ("type", "TYPES"), ("constant", "CONSTANTS")):
        chosen = [entry for entry in entries if entry[0] == kind]
        if not chosen:
            continue
        out.append(".SH " + title)
        for _, _, declaration, comment in chosen:
            out += [".TP", "\\fB" + roff(declaration) + "\\fR"]
            out.append(roff(comment) if comment else "See the description above.")
    others = sorted(page_name(h) for h in headers if h != path)
    out += [".SH SEE ALSO", ",\n".join(".BR %s (3)" % other for other in others) + ",", ".BR tavrel (1)"]
    return "\n".join(out) + "\n"


def main(arguments):
    if arguments in (["--help"], ["-h"]):
        sys.stdout.write(__doc__)
        return 0
    check = arguments[:1] == ["--check"]
    if check:
        arguments = arguments[1:]
    unknown = [argument for argument in arguments if argument.startswith("-")]
    if unknown:
        sys.stderr.write("make_reference.py: unknown option %s\n%s" % (unknown[0], __doc__))
        return 2
    if len(arguments) != 1:
        sys.stderr.write(__doc__)
        return 2
    directory = arguments[0]
    headers = installed_headers()
    failures = []
    for path in headers:
        text = page(path, headers)
        target = os.path.join(directory, page_name(path) + ".3")
        # Independently of the parse: every declaration that starts a line
        # at the top level and calls for arguments names a function.
        for line in open(os.path.join(ROOT, path)):
            declared = re.match(r"(?:inline )?[A-Za-z_][\w:<>*&, ]*?[\s*&]([a-z_][a-z0-9_]*)\(", line)
            if declared and not line.startswith(("//", "#", " ", "}")) and "%s(" % declared.group(1) not in text:
                failures.append("%s: %s is missing from %s" % (path, declared.group(1), target))
        if check:
            if not os.path.exists(target) or open(target).read() != text:
                failures.append("%s is not what %s makes (run docs/make_reference.py docs/man3)" % (target, path))
        else:
            os.makedirs(directory, exist_ok=True)
            with open(target, "w") as out:
                out.write(text)
    for failure in failures:
        print(failure)
    if check and not failures:
        functions = sum(1 for path in headers for entry in parse(path)[1] if entry[0] == "function")
        print("reference: %d pages, every one of the %d public functions in them" % (len(headers), functions))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
