#!/usr/bin/env python3
"""Takes the code blocks out of README.md, bindings/*/README.md and docs/ for the per-language
build steps.

    snippets.py ROOT OUT LANGUAGE   writes each LANGUAGE block of ROOT's pages to a file in OUT
                                    and lists them in OUT/LANGUAGE.list, a line each:
                                    FILE<TAB>PAGE:LINE<TAB>build or run

LANGUAGE is one of c, csharp, ts, js, pascal, python. A block of one of them is built unless
the nearest non-blank line above its fence is a marker:

    <!-- snippet: fragment -->            not built (a part of a program, shown on its own)
    <!-- snippet: run -->                 built, and run as a whole program where the build
                                          step can (JavaScript: Node.js for Windows)
    <!-- snippet: excerpt PATH -->        every non-blank line of the block must be a line of
                                          PATH (relative to ROOT), as it is there, indentation
                                          aside: a copy of declarations that cannot drift

Every fenced block on these pages needs an info string (`text` for output), so that no
program escapes the build by leaving it out. Problems are printed as PAGE:LINE: why, and the
exit status is then 1.
"""
import os
import re
import sys

LANGUAGES = {
    "c": ("c", ".c"),
    "csharp": ("csharp", ".cs"), "cs": ("csharp", ".cs"), "c#": ("csharp", ".cs"),
    "ts": ("ts", ".ts"), "typescript": ("ts", ".ts"),
    "js": ("js", ".js"), "javascript": ("js", ".js"),
    "pascal": ("pascal", ".pas"), "delphi": ("pascal", ".pas"),
    "python": ("python", ".py"), "py": ("python", ".py"),
}
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})\s*([^`\s]*)")
MARKER = re.compile(r"^\s*<!--\s*snippet:\s*(\S+)\s*(.*?)\s*-->\s*$")


def pages(root):
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        yield readme
    # The packages' own pages, which their users read first.
    bindings = os.path.join(root, "bindings")
    for name in sorted(os.listdir(bindings)) if os.path.isdir(bindings) else []:
        page = os.path.join(bindings, name, "README.md")
        if os.path.isfile(page):
            yield page
    for folder, dirs, files in os.walk(os.path.join(root, "docs")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def blocks(lines):
    """(line number of the opening fence, info string, marker line or None, body lines)"""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, fence, info = i, m.group(2), m.group(3).lower()
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        marker = lines[j] if j >= 0 and MARKER.match(lines[j]) else None
        body = []
        i += 1
        while i < len(lines):
            close = FENCE.match(lines[i])
            if close and close.group(2)[0] == fence[0] and len(close.group(2)) >= len(fence) \
                    and not close.group(3):
                break
            body.append(lines[i])
            i += 1
        yield start + 1, info, marker, body
        i += 1


def main(argv):
    if len(argv) != 4 or argv[3] not in {v[0] for v in LANGUAGES.values()}:
        sys.stderr.write(__doc__)
        return 2
    root, out, wanted = argv[1], argv[2], argv[3]
    os.makedirs(out, exist_ok=True)
    problems, listed = [], []
    for page in pages(root):
        rel = os.path.relpath(page, root)
        with open(page, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line, info, marker, body in blocks(lines):
            where = "%s:%d" % (rel, line)
            if not info:
                problems.append("%s: a code block without an info string (```c, ```text ...)" % where)
                continue
            if info not in LANGUAGES:
                if marker:
                    problems.append("%s: a snippet marker on a ```%s block, which is never built" % (where, info))
                continue
            language, ext = LANGUAGES[info]
            kind, arg = MARKER.match(marker).groups() if marker else ("build", "")
            if kind == "fragment" and not arg:
                continue
            if kind == "excerpt" and arg:
                source = os.path.join(root, arg)
                if not os.path.isfile(source):
                    problems.append("%s: excerpt of %s, which does not exist" % (where, arg))
                    continue
                with open(source, encoding="utf-8", errors="replace") as f:
                    have = {s.strip() for s in f.read().split("\n")}
                for k, text in enumerate(body):
                    if text.strip() and text.strip() not in have:
                        problems.append("%s:%d: not a line of %s: %s" % (rel, line + 1 + k, arg, text.strip()))
                continue
            if kind not in ("build", "run") or arg:
                problems.append("%s: unknown marker %r (fragment, run, or excerpt PATH)" % (where, marker.strip()))
                continue
            if language != wanted:
                continue
            name = re.sub(r"[^A-Za-z0-9]+", "_", os.path.splitext(rel)[0]) + "_L%d" % line
            if language == "pascal":
                # A unit's file is named after the unit.
                unit = re.search(r"^\s*unit\s+(\w+)\s*;", "\n".join(body), re.I | re.M)
                if unit:
                    name = unit.group(1)
            path = os.path.join(out, name + ext)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(body) + "\n")
            listed.append("%s\t%s\t%s" % (path, where, kind))
    with open(os.path.join(out, wanted + ".list"), "w", encoding="utf-8") as f:
        f.write("".join(entry + "\n" for entry in listed))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
