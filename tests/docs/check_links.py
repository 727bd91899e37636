#!/usr/bin/env python3
"""Checks the relative links of Markdown files: each must name a file or folder that exists,
and a `page.md#anchor` (or `#anchor`) link a heading of that page, with GitHub's anchors.

    check_links.py ROOT [FILE.md ...]

Without files, every .md below ROOT is checked except in hidden folders, node_modules and
ROOT/build. Links in code blocks and code spans are not links. Prints each broken link as
FILE:LINE: TARGET: why, and exits 1 when there is one.
"""
import os
import re
import sys
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"\]\(\s*<?([^)\s>]*)>?(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)=\"([^\"]*)\"", re.I)
HTML_ANCHOR = re.compile(r"<a\b[^>]*?\b(?:id|name)=\"([^\"]+)\"", re.I)
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:|^//")


def prose_lines(path):
    """(line number, text) of every line outside fenced code blocks."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            m = FENCE.match(line)
            if fence:
                if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                    fence = None
                continue
            if m:
                fence = m.group(1)
                continue
            yield number, line


def slug(heading):
    """GitHub's anchor of a heading: its text as rendered, lower case, punctuation dropped,
    spaces to hyphens."""
    parts = []
    last = 0
    for m in CODE_SPAN.finditer(heading):  # code keeps its underscores and asterisks
        parts.append(("text", heading[last:m.start()]))
        parts.append(("code", m.group(2).strip()))
        last = m.end()
    parts.append(("text", heading[last:]))
    text = ""
    for kind, part in parts:
        if kind == "text":
            part = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", part)  # links and images
            part = re.sub(r"<[^>]+>", "", part)  # inline HTML
            part = re.sub(r"\*+|(?<!\w)_+|_+(?!\w)", "", part)  # emphasis
        text += part
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def anchors(path, cache={}):
    """Every anchor of a page: its headings' (a repeated one gets -1, -2 ...) and <a id>s."""
    if path not in cache:
        found = set()
        seen = {}
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
            found.update(HTML_ANCHOR.findall(line))
        cache[path] = found
    return cache[path]


def links(path):
    """(line number, target) of every link in the page's prose."""
    for number, line in prose_lines(path):
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)
        text = CODE_SPAN.sub("code", line)
        for pattern in (INLINE_LINK, HTML_LINK):
            for target in pattern.findall(text):
                yield number, target


def broken(root, path):
    """Why each broken link of `path` is broken: (line, target, reason)."""
    for number, target in links(path):
        if not target:
            yield number, target, "empty link"
            continue
        if SCHEME.match(target):
            continue  # another site: not checked here
        where, _, anchor = target.partition("#")
        where = unquote(where)
        if where.startswith("/"):
            file = os.path.join(root, where.lstrip("/"))
        elif where:
            file = os.path.join(os.path.dirname(path), where)
        else:
            file = path
        file = os.path.normpath(file)
        if not os.path.exists(file):
            yield number, target, "no such file: %s" % os.path.relpath(file, root)
        elif anchor and file.endswith(".md") and os.path.isfile(file):
            if unquote(anchor).lower() not in anchors(file):
                yield number, target, "no heading for #%s in %s" % (anchor, os.path.relpath(file, root))


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "node_modules"
                         and not (folder == root and d == "build"))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    files = [os.path.abspath(f) for f in argv[2:]] or list(markdown_files(root))
    count = 0
    bad = 0
    for path in files:
        for number, target, why in broken(root, path):
            print("%s:%d: %s: %s" % (os.path.relpath(path, root), number, target, why))
            bad += 1
        count += sum(1 for _ in links(path))
    if bad:
        print("check_links: %d of %d links broken" % (bad, count))
        return 1
    print("check_links: %d links in %d files, none broken" % (count, len(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
