#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the folders' DEPS files.

A source file may include files of its own folder and of the folders below it
(unless a rule forbids one of those by a longer prefix), and whatever the DEPS files of its folder and of the folders above it allow.
A DEPS file holds one Python list, `include_rules`, of path prefixes:
"+platform/Foundation" allows that folder and all below it, "-platform/Foundation/curl"
forbids it again; the longest matching prefix decides, a rule of a deeper DEPS
winning over an equally long one above it. An include no rule allows is an
error. Angle-bracket includes (the system's and the libraries') are not checked.

On top of the rules, the folders' include graph must have no circle: two folders
that include each other, directly or through others, are one room in two places.

Usage: tools/check_includes.py [ROOT]   (ROOT: the repository, default: this script's parent)
Exits 0 when every include is allowed and there is no circle, 1 otherwise,
printing one line per offending include or circle.
"""
import ast
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".cpp")
SKIPPED_FOLDERS = {".git", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_rules(path):
    """The (sign, prefix) pairs of one DEPS file, in its order."""
    with open(path, encoding="utf-8") as deps:
        text = deps.read()
    match = re.search(r"include_rules\s*=\s*(\[.*?\])", text, re.DOTALL)
    if not match:
        raise ValueError(f"{path}: no include_rules list")
    rules = []
    for rule in ast.literal_eval(match.group(1)):
        if not rule or rule[0] not in "+-":
            raise ValueError(f"{path}: rule {rule!r} starts with neither + nor -")
        rules.append((rule[0], rule[1:].strip("/")))
    return rules


def source_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            name for name in subfolders
            if name not in SKIPPED_FOLDERS and not name.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def folder_of(path):
    return os.path.dirname(path)


def is_within(path, folder):
    return folder == "" or path == folder or path.startswith(folder + "/")


class Rules:
    def __init__(self, root):
        self.root = root
        self.cache = {}

    def chain(self, folder):
        """The rules that apply in `folder`, each with its depth, root's first."""
        if folder in self.cache:
            return self.cache[folder]
        parent = [] if folder == "" else self.chain(folder_of(folder))
        deps = os.path.join(self.root, folder, "DEPS")
        depth = 0 if folder == "" else folder.count("/") + 1
        own = [(sign, prefix, depth) for sign, prefix in read_rules(deps)] if os.path.isfile(deps) else []
        self.cache[folder] = parent + own
        return self.cache[folder]

    def allows(self, source, included):
        folder = folder_of(source)
        # The file's own folder is allowed unless a longer prefix forbids it.
        own_folder = ("+", folder, folder.count("/") + 1 if folder else 0)
        best = None
        for sign, prefix, depth in [own_folder] + self.chain(folder):
            if not is_within(included, prefix):
                continue
            key = (len(prefix), depth)
            if best is None or key >= best[0]:
                best = (key, sign)
        return best is not None and best[1] == "+"


def circles(edges):
    """Each circle of the folder graph once, as a list of folders."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for target in sorted(edges.get(node, ())):
            if state.get(target) == "open":
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def check(root):
    rules = Rules(root)
    problems = []
    edges = {}
    for source in source_files(root):
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as file:
            text = file.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            if not rules.allows(source, included):
                problems.append(f"{source}:{line}: includes {included}, which no DEPS rule allows")
            source_folder, included_folder = folder_of(source), folder_of(included)
            if source_folder != included_folder:
                edges.setdefault(source_folder, set()).add(included_folder)
    for circle in circles(edges):
        problems.append("folders include each other: " + " -> ".join(circle))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        problems = check(root)
    except (OSError, ValueError, SyntaxError) as error:
        print(f"check_includes: {error}", file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
