#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the documents: README.md and every page under docs/.

- Every relative link of README.md and of each page resolves: the file or
  folder exists and, with a #fragment, the target page has a heading of that
  anchor (as GitHub makes anchors of headings).
- Every page under docs/ is reached from README.md, directly or through
  other pages.
- Every heading listed in HEADINGS (one a line, '# ' lines a comment) is a
  heading of README.md or of some page, at any level.

    docs-check.py SOURCE_DIR HEADINGS

Prints each fault on its own line and exits 1 on any, 0 when all hold.
"""
import os
import re
import sys
import unicodedata
from collections import deque

FENCE = re.compile(r'^\s*(```|~~~)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
CODE_SPAN = re.compile(r'`+[^`]*`+')
# [text](target) or ![alt](target); the text may hold brackets of its own
# one level deep. A title after the target ("...") is allowed.
LINK = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split('\n'), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchor_of(heading):
    """GitHub's anchor of a heading's text, before duplicates get -1, -2 ..."""
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', heading)   # a link's text only
    text = text.lower()
    kept = []
    for ch in text:
        if ch in ' -_' or unicodedata.category(ch)[0] in 'LN':
            kept.append(ch)
    return ''.join(kept).replace(' ', '-')


def headings_and_anchors(text):
    headings, anchors, seen = [], set(), {}
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if not m:
            continue
        title = m.group(2)
        headings.append(CODE_SPAN.sub(lambda c: c.group(0).strip('`'), title))
        base = anchor_of(title)
        n = seen.get(base, 0)
        seen[base] = n + 1
        anchors.add(base if n == 0 else '%s-%d' % (base, n))
    return headings, anchors


def links(text):
    for number, line in prose_lines(text):
        for m in LINK.finditer(CODE_SPAN.sub('', line)):
            yield number, m.group(1)


def main(argv):
    if len(argv) != 3:
        print('usage: docs-check.py SOURCE_DIR HEADINGS', file=sys.stderr)
        return 2
    src, headings_file = os.path.abspath(argv[1]), argv[2]
    readme = os.path.join(src, 'README.md')
    pages = [readme]
    for folder, _, files in os.walk(os.path.join(src, 'docs')):
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith('.md')]

    faults = []
    texts, anchors, all_headings = {}, {}, set()
    for page in pages:
        with open(page, encoding='utf-8') as f:
            texts[page] = f.read()
        headings, anchors[page] = headings_and_anchors(texts[page])
        all_headings.update(headings)

    def anchors_of(path):
        if path not in anchors:
            with open(path, encoding='utf-8') as f:
                anchors[path] = headings_and_anchors(f.read())[1]
        return anchors[path]

    edges = {page: set() for page in pages}
    for page in pages:
        where = os.path.relpath(page, src)
        for number, target in links(texts[page]):
            if re.match(r'^[a-z][a-z0-9+.-]*:', target, re.I):   # http:, mailto: ...
                continue
            path, _, fragment = target.partition('#')
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(resolved):
                faults.append('%s:%d: link to %s: no such file' % (where, number, target))
                continue
            if resolved.endswith('.md'):
                edges[page].add(resolved)
            if fragment:
                if not resolved.endswith('.md') or os.path.isdir(resolved):
                    faults.append('%s:%d: link to %s: an anchor into what is not a page'
                                  % (where, number, target))
                elif fragment not in anchors_of(resolved):
                    faults.append('%s:%d: link to %s: %s has no heading of anchor #%s'
                                  % (where, number, target, os.path.relpath(resolved, src),
                                     fragment))

    reached, queue = {readme}, deque([readme])
    while queue:
        for nxt in edges.get(queue.popleft(), ()):
            if nxt not in reached:
                reached.add(nxt)
                queue.append(nxt)
    for page in pages:
        if page not in reached:
            faults.append('%s: not reached from README.md' % os.path.relpath(page, src))

    with open(headings_file, encoding='utf-8') as f:
        wanted = [line.rstrip('\n') for line in f
                  if line.strip() and not line.startswith('# ')]
    if not wanted:
        faults.append('%s: lists no headings' % headings_file)
    for heading in wanted:
        if heading not in all_headings:
            faults.append('heading "%s" is in neither README.md nor a page of docs/' % heading)

    for fault in faults:
        print('docs-check: ' + fault)
    if not faults:
        print('docs-check: %d pages reached from README.md, %d headings kept, every link resolves'
              % (len(pages), len(wanted)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
