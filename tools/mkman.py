#!/usr/bin/env python3
"""Renders one manual page source to roff and, optionally, to the help texts
of the program it describes, so that the page and --help say the same.

The source is a small subset of markdown:

  % NAME(SECTION) | HEADER          first line: the page's title line
  # HEADING  /  ## HEADING           .SH / .SS
  paragraph lines                   one paragraph per run of lines
  | line                            a line block: each line kept as it is
  TERM  followed by  :   TEXT       a definition (continuation lines indented)
  - item                            a bullet
  ```  ...  ```                     a literal block
  **bold**, `literal`, *italic*     inline markup

A heading that ends in {help=NAME} puts its section (up to the next heading
of the same or a higher level) into the help text NAME; a line
"<!-- help=NAME -->" puts only the block after it there. A "##" heading in a
help text becomes its "usage:" line; a line block under SYNOPSIS becomes the
usage lines of the help text it belongs to.

usage: mkman.py --version V --date D [--man OUT] [--header OUT --symbol PREFIX] SRC
The header holds `constexpr char PREFIX_NAME[]` for each help text NAME.
"""
import argparse
import re
import sys
import textwrap

HELP_TAG = re.compile(r'\s*\{help=([a-z0-9_]+)\}\s*$')
HELP_COMMENT = re.compile(r'^<!--\s*help=([a-z0-9_]+)\s*-->$')
WIDTH = 79
TERM_COL = 20


class Block:
    def __init__(self, kind, lines, level=0, helps=()):
        self.kind = kind      # heading, para, lines, defn, bullet, code
        self.lines = lines    # heading: [text]; defn: [term, text...]
        self.level = level    # heading level
        self.helps = set(helps)


def parse(text):
    lines = text.split('\n')
    if not lines or not lines[0].startswith('% '):
        sys.exit('mkman: the first line must be "% NAME(SECTION) | HEADER"')
    title = lines[0][2:].strip()
    blocks = []
    pending = set()  # help names of the next block, from a comment line
    i = 1
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        m = HELP_COMMENT.match(line.strip())
        if m:
            pending.add(m.group(1))
            i += 1
            continue
        if line.startswith('#'):
            level = len(line) - len(line.lstrip('#'))
            heading = line[level:].strip()
            helps = set()
            m = HELP_TAG.search(heading)
            if m:
                helps.add(m.group(1))
                heading = heading[:m.start()].rstrip()
            blocks.append(Block('heading', [heading], level, helps))
            i += 1
            continue
        if line.startswith('```'):
            j = i + 1
            while j < len(lines) and not lines[j].startswith('```'):
                j += 1
            blocks.append(Block('code', lines[i + 1:j], helps=pending))
            i = j + 1
        elif line.startswith('| '):
            j = i
            while j < len(lines) and lines[j].startswith('| '):
                j += 1
            blocks.append(Block('lines', [l[2:] for l in lines[i:j]], helps=pending))
            i = j
        elif line.startswith('- '):
            j = i + 1
            while j < len(lines) and lines[j].startswith('  ') and lines[j].strip():
                j += 1
            blocks.append(Block('bullet', [' '.join(l.strip() for l in lines[i:j])[2:]], helps=pending))
            i = j
        elif i + 1 < len(lines) and lines[i + 1].startswith(':   '):
            j = i + 2
            while j < len(lines) and lines[j].startswith('    ') and lines[j].strip():
                j += 1
            text = ' '.join(l.strip() for l in lines[i + 1:j])[1:].strip()
            blocks.append(Block('defn', [line.strip(), text], helps=pending))
            i = j
        else:
            j = i
            while (j < len(lines) and lines[j].strip() and not lines[j].startswith(('#', '```', '| ', '- '))
                   and not (j + 1 < len(lines) and lines[j + 1].startswith(':   '))):
                j += 1
            if j == i:  # a term line whose definition follows: handled above
                j = i + 1
            blocks.append(Block('para', [' '.join(l.strip() for l in lines[i:j])], helps=pending))
            i = j
        pending = set()
    # A tagged heading hands its name to every block of its section.
    open_tags = []  # (level, names)
    for b in blocks:
        if b.kind == 'heading':
            open_tags = [(lv, n) for lv, n in open_tags if lv < b.level]
            if b.helps:
                open_tags.append((b.level, b.helps))
        else:
            for _, names in open_tags:
                b.helps |= names
    return title, blocks


INLINE = re.compile(r'\*\*(.+?)\*\*|`([^`]+)`|\*(.+?)\*')


def roff_escape(s):
    s = s.replace('\\', '\\e').replace('-', '\\-')
    return s


def roff_inline(s):
    out = []
    at = 0
    for m in INLINE.finditer(s):
        out.append(roff_escape(s[at:m.start()]))
        if m.group(1) is not None:
            out.append('\\fB' + roff_escape(m.group(1)) + '\\fR')
        elif m.group(2) is not None:
            out.append('\\fB' + roff_escape(m.group(2)) + '\\fR')
        else:
            out.append('\\fI' + roff_escape(m.group(3)) + '\\fR')
        at = m.end()
    out.append(roff_escape(s[at:]))
    text = ''.join(out)
    # A line that starts with a dot or an apostrophe would be a request.
    return re.sub(r"^([.'])", r'\\&\1', text)


def plain_inline(s):
    return INLINE.sub(lambda m: m.group(1) or m.group(2) or m.group(3), s)


def render_man(title, blocks, version, date):
    m = re.match(r'([^()]+)\((\d)\)\s*\|\s*(.*)$', title)
    if not m:
        sys.exit('mkman: bad title line: ' + title)
    name, section, header = m.groups()
    out = ['.\\" Generated by tools/mkman.py from its markdown source; edit that.',
           '.TH "%s" "%s" "%s" "%s %s" "%s"' % (name.upper(), section, date, 'libtcp_clt', version, header)]
    for b in blocks:
        if b.kind == 'heading':
            out.append(('.SH ' if b.level == 1 else '.SS ') + '"' + roff_inline(b.lines[0]) + '"')
        elif b.kind == 'para':
            out += ['.PP', roff_inline(b.lines[0])]
        elif b.kind == 'lines':
            out.append('.PP')
            for k, l in enumerate(b.lines):
                if k:
                    out.append('.br')
                out.append(roff_inline(l))
        elif b.kind == 'defn':
            out += ['.TP', roff_inline(b.lines[0]), roff_inline(b.lines[1])]
        elif b.kind == 'bullet':
            out += ['.IP \\(bu 2', roff_inline(b.lines[0])]
        elif b.kind == 'code':
            out += ['.PP', '.RS 4', '.nf'] + [roff_inline(l) if l else '' for l in b.lines] + ['.fi', '.RE']
    return '\n'.join(out) + '\n'


def wrap(text, indent=0, first=None):
    first = ' ' * indent if first is None else first
    return textwrap.fill(text, WIDTH, initial_indent=first, subsequent_indent=' ' * indent,
                         break_on_hyphens=False, break_long_words=False)


def render_help(blocks, name):
    parts = []  # (kind, text)
    usage_done = False
    under_synopsis = False
    for b in blocks:
        if b.kind == 'heading':
            under_synopsis = b.level == 1 and b.lines[0].upper() == 'SYNOPSIS'
            if name in b.helps and b.level >= 2:
                parts.append(('usage', wrap(plain_inline(b.lines[0]), 7, 'usage: ')))
                usage_done = True
            continue
        if name not in b.helps:
            continue
        if b.kind == 'lines' and under_synopsis and not usage_done:
            text = '\n'.join(wrap(plain_inline(l), 9, 'usage: ' if k == 0 else '       ')
                             for k, l in enumerate(b.lines))
            usage_done = True
        elif b.kind == 'lines':
            text = '\n'.join(plain_inline(l) for l in b.lines)
        elif b.kind == 'para':
            text = wrap(plain_inline(b.lines[0]))
        elif b.kind == 'bullet':
            text = wrap(plain_inline(b.lines[0]), 4, '  - ')
        elif b.kind == 'code':
            text = '\n'.join('  ' + l if l else '' for l in b.lines)
        else:  # defn
            term = '  ' + plain_inline(b.lines[0])
            body = plain_inline(b.lines[1])
            if len(term) <= TERM_COL - 2:
                text = wrap(body, TERM_COL, term.ljust(TERM_COL))
            else:
                text = term + '\n' + wrap(body, TERM_COL)
        # Consecutive definitions, and consecutive bullets, form one list.
        if parts and parts[-1][0] == b.kind and b.kind in ('defn', 'bullet'):
            parts[-1] = (b.kind, parts[-1][1] + '\n' + text)
        else:
            parts.append((b.kind, text))
    return '\n\n'.join(t for _, t in parts) + '\n'


def c_string(s):
    out = []
    for line in s.split('\n')[:-1]:
        out.append('    "' + line.replace('\\', '\\\\').replace('"', '\\"') + '\\n"')
    return '\n'.join(out) if out else '    ""'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--version', required=True)
    ap.add_argument('--date', required=True)
    ap.add_argument('--man')
    ap.add_argument('--header')
    ap.add_argument('--symbol')
    ap.add_argument('--print-help', metavar='NAME', help='print help text NAME to standard output')
    ap.add_argument('source')
    a = ap.parse_args()
    with open(a.source, encoding='utf-8') as f:
        title, blocks = parse(f.read())
    if a.man:
        with open(a.man, 'w', encoding='utf-8') as f:
            f.write(render_man(title, blocks, a.version, a.date))
    names = []
    for b in blocks:
        for n in sorted(b.helps):
            if n not in names:
                names.append(n)
    if a.print_help:
        sys.stdout.write(render_help(blocks, a.print_help))
    if a.header:
        if not a.symbol:
            sys.exit('mkman: --header needs --symbol')
        out = ['// Generated by tools/mkman.py from %s; edit that.' % a.source.split('/')[-1],
               '#pragma once', '']
        for n in names:
            out.append('constexpr char %s_%s[] =\n%s;' % (a.symbol, n, c_string(render_help(blocks, n))))
        with open(a.header, 'w', encoding='utf-8') as f:
            f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
