#!/usr/bin/env python3
"""Every option that talvor-sim and talvor-monitor print in --help has a row in the option
tables of docs/testing.md, and every row there names an option the tool has.

    check_tool_options.py ROOT
"""
import re
import sys

TOOLS = [
    ("talvor-sim", "tools/common/sim_options.cpp", "SIM_USAGE"),
    ("talvor-monitor", "tools/common/monitor_options.cpp", "MONITOR_USAGE"),
]
PAGE = "docs/testing.md"


def usage_options(source, name):
    """The long options of the usage text: the string literals of `const char NAME[]`."""
    text = open(source, encoding="utf-8").read()
    start = text.index("const char %s[]" % name)
    end = text.index("\";\n", start) + 1
    usage = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text[start:end]))
    # An option's own line starts with it: "  -p, --port N" or "      --wait-link".
    return set(re.findall(r"(?:^|\\n)\s*(?:-\w, )?(--[a-z][a-z-]*)", usage))


def table_options(page, tool):
    """The options in the rows of the table whose header names the tool's options."""
    found, inside = set(), False
    for line in open(page, encoding="utf-8"):
        if line.startswith("|"):
            if re.match(r"\|\s*`%s` option" % re.escape(tool), line):
                inside = True
            elif inside:
                cell = line.split("|")[1]
                found.update(re.findall(r"--[a-z][a-z-]*", cell))
        else:
            inside = False
    return found


def main(argv):
    root = argv[1]
    page = "%s/%s" % (root, PAGE)
    problems = []
    for tool, source, name in TOOLS:
        have = usage_options("%s/%s" % (root, source), name)
        documented = table_options(page, tool)
        if not have:
            problems.append("%s: no options found in %s" % (tool, source))
        for option in sorted(have - documented):
            problems.append("%s: %s %s is not in the table of %s" % (PAGE, tool, option, PAGE))
        for option in sorted(documented - have):
            problems.append("%s: %s %s is in the table but not in --help (%s)" % (PAGE, tool, option, source))
    for p in problems:
        print(p)
    if not problems:
        print("ok: the option tables of %s match the tools' --help" % PAGE)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
