"""The banner a person would see for a push the phone showed.

Used by the demos: `banner(shown)` gives the framed lines for one object of
RavelwickWake's standard output (its "title", "subtitle" and "body"; missing
or empty fields are left out). Run as a program, it draws a banner for every
JSON line on standard input.
"""
import json
import sys
import unicodedata

INNER = 46  # columns inside the banner's frame


def width(char):
    """Columns a terminal gives `char`, as the C library's wcwidth does: none
    for a mark drawn on the letter before it (Devanagari's vowel signs and
    anusvara, accents; any canonical combining class) or a format character
    (the zero-width joiner), two for a wide or full-width character (CJK),
    one otherwise (spacing marks such as Devanagari's "ा" included)."""
    if unicodedata.category(char) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(char) in "WF" else 1


def columns(text):
    return sum(width(c) for c in text)


def framed(text):
    return "  │ " + text + " " * max(0, INNER - 2 - columns(text)) + " │"


def wrapped(text, width):
    lines, line = [], ""
    for word in text.split():
        candidate = f"{line} {word}" if line else word
        if columns(candidate) <= width:
            line = candidate
            continue
        if line:
            lines.append(line)
        line = ""
        for char in word:  # cuts only a word wider than a line, e.g. CJK text
            if columns(line + char) > width:
                lines.append(line)
                line = ""
            line += char
    return lines + [line] if line else lines


def banner(shown):
    rows = [framed("RAVELWICK" + " " * (INNER - 2 - 9 - 3) + "now")]
    for field in ("title", "subtitle", "body"):
        for line in wrapped(shown.get(field) or "", INNER - 2):
            rows.append(framed(line))
    return ["  ╭" + "─" * INNER + "╮", *rows, "  ╰" + "─" * INNER + "╯"]


if __name__ == "__main__":
    for line in sys.stdin:
        if line.strip():
            print("\n".join(banner(json.loads(line))))
