#!/usr/bin/env python3
"""Turns a program's help text into its manual page (man(7) macros).

    help-to-man.py HELP.txt PROGRAM DATE VERSION OUT.1

The help text is the form `vornainfo --help` prints: section titles in
capitals at the left margin, body lines indented by four spaces, examples
and tables indented by eight or more.  In OPTIONS and EXIT STATUS a line at
four spaces starts an item (an option, or a status followed by three spaces
and its meaning) and the lines at eight spaces describe it; SYNOPSIS and
EXAMPLES are kept line for line.  Everything else is filled text, with the
deeper-indented lines kept as they are.  Only the words of the help text
reach the page, so the page says what --help says.
"""
import re
import sys

KEPT_AS_LINES = {"SYNOPSIS", "EXAMPLES"}
ITEMS = {"OPTIONS", "EXIT STATUS"}


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


def sections(lines):
    title, body = None, []
    for line in lines:
        if line and not line.startswith(" "):
            if title is not None:
                yield title, body
            title, body = line.strip(), []
        elif title is not None:
            body.append(line.rstrip())
    if title is not None:
        yield title, body


def kept_block(lines, base):
    out = [".RS 4", ".nf"]
    out += [escape(line[base:]) if line else "" for line in lines]
    out += [".fi", ".RE"]
    return out


def body_text(body):
    """Filled paragraphs at four spaces, kept blocks deeper down."""
    out, deep = [], []
    new_paragraph = False

    def flush():
        if deep:
            out.extend(kept_block(deep, 8))
            deep.clear()

    for line in body:
        if not line:
            if deep:
                deep.append("")  # a blank line inside an example, if it goes on
            else:
                new_paragraph = True
            continue
        if indent_of(line) >= 8:
            if not deep and new_paragraph:
                out.append(".sp")
                new_paragraph = False
            deep.append(line)
            continue
        while deep and not deep[-1]:
            deep.pop()
            new_paragraph = True
        flush()
        if new_paragraph or not out:
            out.append(".PP")
            new_paragraph = False
        out.append(escape(line.strip()))
    while deep and not deep[-1]:
        deep.pop()
    flush()
    return out


def items(body):
    out = []
    for line in body:
        if not line:
            continue
        if indent_of(line) == 4:
            match = re.match(r"(\S.*?)\s{3,}(\S.*)$", line.strip())
            tag, text = (match.group(1), match.group(2)) if match else (line.strip(), None)
            out += [".TP", "\\fB" + escape(tag) + "\\fR"]
            if text:
                out.append(escape(text))
        else:
            out.append(escape(line.strip()))
    return out


def main():
    help_path, program, date, version, out_path = sys.argv[1:6]
    with open(help_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    page = [
        '.\\" Made from %s by help-to-man.py; edit that file, not this one.' % help_path.rsplit("/", 1)[-1],
        '.TH %s 1 "%s" "VORNAPack %s" "User Commands"' % (program.upper(), date, version),
        ".nh",  # option names and addresses are never split
    ]
    for title, body in sections(lines):
        page.append('.SH "%s"' % title)
        if title == "NAME":
            words = " ".join(line.strip() for line in body if line).split(" - ", 1)
            page.append(escape(words[0]) + " \\- " + escape(words[1]))
        elif title in KEPT_AS_LINES:
            page += [".nf"] + [escape(line[4:]) for line in body if line] + [".fi"]
        elif title in ITEMS:
            page += items(body)
        else:
            page += body_text(body)
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
