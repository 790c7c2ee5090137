#!/usr/bin/env python3
"""Checks that every relative link in README.md and docs/*.md leads somewhere.

    python3 scripts/check-doc-links.py [SOURCE_DIR]

A link resolves when the file (or directory) it names exists, relative to the page that holds
it, and, for a #fragment into a Markdown page (or into the page itself), when that page has a
heading whose anchor is the fragment. Anchors are made the way GitHub makes them: the heading's
text in lower case, every character that is not a letter, a digit, a space, a hyphen or an
underscore removed, spaces turned into hyphens; a repeated heading gets "-1", "-2", ... HTML
anchors (<a id="..."> or name="...") count too. Links with a scheme (https:, mailto:, ...) are
not checked: nothing here uses the network. Links inside fenced code blocks and inline code are
not links. A fragment into a file that is not Markdown (a line of a source file, say) is not
checked, only the file.

Each broken link is printed as "file:line: message"; the exit status is 1 if there was any,
2 on a usage error, 0 otherwise.
"""

import glob
import os
import re
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
HTML_ANCHOR = re.compile(r"<a\s[^>]*?\b(?:id|name)\s*=\s*[\"']([^\"']+)[\"']", re.I)
# [text](target) or ![alt](target), with an optional title after the target; the text may
# hold one level of brackets (a link around an image).
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFDEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")


def strip_code_spans(line):
    """The line with every inline code span blanked out (same length, so columns stay)."""
    out, i = [], 0
    while i < len(line):
        if line[i] == "`":
            j = i
            while j < len(line) and line[j] == "`":
                j += 1
            ticks = line[i:j]
            end = line.find(ticks, j)
            # The closing run must be exactly as long as the opening one.
            while end != -1 and end + len(ticks) < len(line) and line[end + len(ticks)] == "`":
                end = line.find(ticks, end + len(ticks) + 1)
            if end == -1:
                out.append(ticks)
                i = j
                continue
            out.append(" " * (end + len(ticks) - i))
            i = end + len(ticks)
        else:
            out.append(line[i])
            i += 1
    return "".join(out)


def prose_lines(text):
    """(line number, line) for every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        # Any indentation: a fence inside a list item is indented further than three spaces.
        m = FENCE.match(line.lstrip())
        if fence is None:
            if m and not (m.group(1)[0] == "`" and "`" in m.group(2)):
                fence = m.group(1)
                continue
            yield number, line
        elif m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not m.group(2).strip():
            fence = None


def heading_text(raw):
    """The text GitHub would render for a heading's source."""
    text = re.sub(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\([^)]*\)", r"\1", raw)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML tags
    return text.strip()


def slug(text):
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a page offers."""
    seen = {}
    found = set()
    previous = (0, None)  # the line before, when it is plain text: a setext heading's text
    for number, line in prose_lines(text):
        heading = None
        m = ATX.match(line)
        if m:
            heading = m.group(2) or ""
        elif SETEXT.match(line) and previous[0] == number - 1 and previous[1] is not None:
            heading = previous[1]
        if heading is not None:
            base = slug(heading_text(heading))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
            previous = (number, None)
        elif line.strip() and not re.match(r"^ {0,3}([|>*+-]|\d+[.)])", line) and not line.startswith("    "):
            previous = (number, line)
        else:
            previous = (number, None)
        for a in HTML_ANCHOR.findall(line):
            found.add(a)
    return found


def links(text):
    """(line number, target) of every link on a page."""
    for number, line in prose_lines(text):
        line = strip_code_spans(line)
        for m in INLINE.finditer(line):
            yield number, m.group(1)
        m = REFDEF.match(line)
        if m:
            yield number, m.group(1)


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(__file__), ".."))
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    if not os.path.isfile(pages[0]):
        print("%s: no README.md there" % root, file=sys.stderr)
        return 2
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = anchors(f.read())
        return cache[path]

    broken = 0
    checked = 0
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        shown = os.path.relpath(page, root)
        for number, target in links(text):
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            if not target or SCHEME.match(target):
                continue
            checked += 1
            path, _, fragment = target.partition("#")
            path = urllib.parse.unquote(path)
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            problem = None
            if not os.path.exists(resolved):
                problem = "no such file: %s" % os.path.relpath(resolved, root)
            elif fragment and os.path.isfile(resolved) and resolved.endswith(".md"):
                if urllib.parse.unquote(fragment) not in anchors_of(resolved):
                    problem = "%s has no heading with the anchor #%s" % (os.path.relpath(resolved, root), fragment)
            if problem:
                broken += 1
                print("%s:%d: broken link (%s): %s" % (shown, number, target, problem))
    if broken:
        print("%d of %d relative links are broken" % (broken, checked))
        return 1
    print("%d relative links in %d pages, all resolve" % (checked, len(pages)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
