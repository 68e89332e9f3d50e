#!/usr/bin/env python3
"""Checks the layers of src/ and what the tests include, against src/layers.txt.

src/layers.txt lists the layers bottom first, each with the layers it may use, its allowed set
("http: platform base host"). Use is direct: a layer lists every layer whose headers it includes.
Checked here:
- layers.txt: each layer of an allowed set is listed before the layer that names it, the sets form
  no cycle, and a layer includes a header of every layer in its set (the file grants nothing unused);
- src/: every #include "..." names a header under src/ of the file's own layer or of a layer in its
  allowed set, and no two folders include each other;
- tests/unit/<layer>/: a test includes headers of its layer and of every layer that layer reaches
  through the allowed sets, directly or not (a test builds its inputs from lower layers), headers of
  tests/support/ and of its own folder, and outside libraries (<...>);
- the other folders of tests/ (support, bench, fuzz, memory, tools, http, windows) may include any
  layer: they are programs and fixtures at the top of the graph, which nothing in src/ includes, so
  they add no edge between layers; each links the layers it includes. Their includes must exist;
- a layer's testing headers (testing.hpp, *_testing.hpp) are included only by tests, by other
  testing headers, and by the files of their own layer that define a function the header declares;
- the code of src/<folder>/ opens only namespace qm::<folder> (and namespaces inside it, named or
  not): a file of another folder cannot define a name of qm::<folder>, such as a class that a
  class of <folder> befriends. `namespace qm {` itself may hold only using-directives.
Prints each offending include with its file and line and exits 1; prints a summary otherwise.

Usage: scripts/check_layers.py [--graph] [--root DIR]
  --graph      also prints every layer -> layer edge with its number of includes
  --root DIR   checks DIR/src and DIR/tests instead of this checkout's
"""
import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".c", ".h")
# The folders of tests/ that may include any layer (see above).
FREE_TEST_FOLDERS = ("support", "bench", "fuzz", "memory", "tools", "http", "windows")


class Layers:
    """src/layers.txt: the layers bottom first, each one's allowed set and line."""

    def __init__(self, path, problems):
        self.names, self.uses, self.line = [], {}, {}
        where = "src/layers.txt"
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                text = text.split("#", 1)[0].strip()
                if not text:
                    continue
                name, colon, rest = text.partition(":")
                name = name.strip()
                if not colon or not name or " " in name:
                    problems.append(f"{where}:{number}: not 'layer: the layers it may use'")
                    continue
                if name in self.uses:
                    problems.append(f"{where}:{number}: {name} is listed twice")
                    continue
                uses = rest.split()
                for used in uses:
                    if used == name:
                        problems.append(f"{where}:{number}: {name} names itself")
                    elif used not in self.line:
                        problems.append(f"{where}:{number}: {name} may use {used}, which is no layer "
                                        "listed before it")
                self.names.append(name)
                self.uses[name] = set(uses) - {name}
                self.line[name] = number
        for a in self.names:
            for b in self.names:
                if a != b and b.startswith(a + "/"):
                    problems.append(f"{where}:{self.line[b]}: layer {b} lies inside layer {a}")
        for cycle in find_cycles(self.uses):
            problems.append(f"{where}: layers that may use each other: " + " <-> ".join(cycle))

    def of(self, path):
        """The layer of a path relative to src/ (or to tests/unit/), or None."""
        for name in self.names:
            if path.startswith(name + "/"):
                return name
        return None

    def ordered(self, names):
        """`names` in the order of the file, bottom first (names of no layer last)."""
        return sorted(names, key=lambda n: (self.names.index(n) if n in self.names else len(self.names), n))

    def reach(self, name):
        """The layers `name` may use, directly or through the layers it may use."""
        seen, todo = set(), list(self.uses.get(name, ()))
        while todo:
            layer = todo.pop()
            if layer not in seen:
                seen.add(layer)
                todo.extend(self.uses.get(layer, ()))
        return seen


def find_cycles(edges):
    """The cycles of a directed graph given as {node: set(node)}: its strongly connected components
    of more than one node (Tarjan)."""
    index, low, stack, on_stack, cycles, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return cycles


def sources(top):
    """Every C/C++ file under `top`, as (path relative to `top` with /, full path), sorted."""
    found = []
    for folder, _, files in os.walk(top):
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                found.append((os.path.relpath(full, top).replace(os.sep, "/"), full))
    return sorted(found)


def includes(full):
    """The quoted includes of a file, as (line number, header), and the file's text."""
    with open(full, encoding="utf-8") as f:
        text = f.read()
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)], text


def strip_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)


def declared_functions(text):
    """The functions a header declares without defining them, outside every class and function body."""
    kept, depth_kinds, start = [], [], 0
    text = strip_comments(text)
    for m in re.finditer(r"[{}]", text):
        if not any(kind == "body" for kind in depth_kinds):
            kept.append(text[start:m.start()])
        if m.group() == "{":
            opener = re.search(r"namespace\s*[\w:]*\s*$", text[start:m.start()])
            depth_kinds.append("namespace" if opener else "body")
        elif depth_kinds:
            depth_kinds.pop()
        start = m.end()
    kept.append(text[start:])
    return set(re.findall(r"\b(\w+)\s*\([^()]*\)\s*(?:const\s*)?(?:noexcept\s*)?;", " ".join(kept)))


def defines_any(text, names):
    body = strip_comments(text)
    return any(re.search(rf"\b{re.escape(name)}\s*\([^()]*\)\s*(?:const\s*)?(?:noexcept\s*)?{{", body)
               for name in names)


# A string or character literal (skipped), a namespace opening (with its name, none for an unnamed
# one), or a brace.
NAMESPACE_TOKEN = re.compile(r"""R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'"""
                             r"""|\bnamespace\s+(?P<name>[A-Za-z_][\w:]*)?\s*\{|[{}]""", re.S)
# What a file may write in a namespace that is not its own, besides the namespaces it opens inside
# it: using-directives in qm itself, and declarations of classes that another folder defines.
USING_DIRECTIVES = re.compile(r"(\s*using\s+namespace\s+[\w:]+\s*;)*\s*")
CLASS_DECLARATIONS = re.compile(r"(\s*(?:class|struct)\s+\w+\s*;)*\s*")


def namespace_problems(path, text):
    """The namespaces a file of src/<folder>/ opens outside qm::<folder> to write more than it may
    there, as problem lines. A namespace's full name joins those it opens inside; an unnamed one
    adds nothing to it."""
    folder = path.split("/", 1)[0]
    own = f"qm::{folder}"
    text = strip_comments(text)
    problems = []
    # Per open brace: the full name of the namespace it opens (None for another brace), where its body
    # starts, and the namespaces opened directly inside it (from the word namespace to their brace).
    stack = []
    for m in NAMESPACE_TOKEN.finditer(text):
        token = m.group()
        if token[0] in "R\"'":
            continue
        if token == "}":
            if not stack:
                continue
            name, start, inner = stack.pop()
            if name is None:
                continue
            opened = text.rfind("namespace", 0, start)
            if stack and stack[-1][0] is not None:
                stack[-1][2].append((opened, m.end()))
            if name in ("", own) or name.startswith(own + "::"):
                continue  # an unnamed namespace outside every other keeps its names in the file
            # What the namespace holds itself; those opened inside it are checked on their own.
            body, at = [], start
            for begin, end in inner:
                body.append(text[at:begin])
                at = end
            body.append(text[at:m.start()])
            allowed = USING_DIRECTIVES if name == "qm" else CLASS_DECLARATIONS
            if not allowed.fullmatch("".join(body)):
                what = "more than using-directives" if name == "qm" else "more than declarations of classes"
                problems.append(f"src/{path}:{text.count(chr(10), 0, opened) + 1}: opens namespace {name} around "
                                f"{what}: the code of src/{folder}/ lives in {own}")
            continue
        if token == "{" or any(name is None for name, _, _ in stack):
            stack.append((None, m.end(), []))  # a namespace opens only inside namespaces
            continue
        enclosing = stack[-1][0] if stack else ""
        full = "::".join(n for n in (enclosing, m.group("name")) if n)
        stack.append((full, m.end(), []))
    return problems


def is_testing_header(header):
    name = os.path.basename(header)
    return name == "testing.hpp" or name.endswith("_testing.hpp")


def check(root, show_graph=False, out=print):
    src, tests = os.path.join(root, "src"), os.path.join(root, "tests")
    problems = []
    layers = Layers(os.path.join(src, "layers.txt"), problems)
    folder_edges = collections.defaultdict(set)
    layer_edges = collections.Counter()
    declared = {}  # testing header -> the functions it declares

    def testing_declares(header):
        if header not in declared:
            with open(os.path.join(src, header), encoding="utf-8") as f:
                declared[header] = declared_functions(f.read())
        return declared[header]

    src_files = sources(src)
    for path, full in src_files:
        own = layers.of(path)
        if own is None:
            problems.append(f"src/{path}: in no layer of src/layers.txt")
            continue
        found, text = includes(full)
        problems.extend(namespace_problems(path, text))
        for line, header in found:
            where = f"src/{path}:{line}: includes {header}"
            if not os.path.isfile(os.path.join(src, header)):
                problems.append(f"{where}, which is no file under src/")
                continue
            theirs = layers.of(header)
            if theirs is None:
                problems.append(f"{where}, which is in no layer")
                continue
            if os.path.dirname(path) != os.path.dirname(header):
                folder_edges[os.path.dirname(path)].add(os.path.dirname(header))
            if theirs != own:
                layer_edges[(own, theirs)] += 1
                if theirs not in layers.uses[own]:
                    allowed = " ".join(layers.ordered(layers.uses[own])) or "nothing"
                    problems.append(f"{where}, of {theirs}, outside what {own} may use ({allowed})")
            if is_testing_header(header) and not is_testing_header(path):
                names = testing_declares(header)
                if theirs != own or not defines_any(text, names):
                    problems.append(f"{where}: only tests and the files of {theirs} that define what it "
                                    "declares may include it")
    for cycle in find_cycles(folder_edges):
        problems.append("src/: folders that include each other: " + " <-> ".join(cycle))
    for name in layers.names:
        for used in layers.ordered(layers.uses[name]):
            if used in layers.uses and layer_edges[(name, used)] == 0:
                problems.append(f"src/layers.txt:{layers.line[name]}: {name} may use {used} but includes "
                                "none of its headers")

    test_files = sources(tests) if os.path.isdir(tests) else []
    for path, full in test_files:
        folder = path.split("/", 1)[0]
        own = layers.of(path[len("unit/"):]) if folder == "unit" else None
        if folder == "unit" and own is None:
            problems.append(f"tests/{path}: in no folder tests/unit/<layer>/ of a layer of src/layers.txt")
            continue
        if folder != "unit" and folder not in FREE_TEST_FOLDERS:
            problems.append(f"tests/{path}: in a folder of tests/ that the rule of scripts/check_layers.py "
                            "does not name")
            continue
        reach = layers.reach(own) | {own} if own else None
        for line, header in includes(full)[0]:
            where = f"tests/{path}:{line}: includes {header}"
            candidates = [os.path.join(os.path.dirname(full), header), os.path.join(tests, "support", header),
                          os.path.join(tests, header), os.path.join(src, header)]
            resolved = next((c for c in candidates if os.path.isfile(c)), None)
            if resolved is None:
                problems.append(f"{where}, which is no file beside it, in tests/support/, tests/ or src/")
                continue
            if own is None:
                continue
            relative = os.path.relpath(resolved, root).replace(os.sep, "/")
            if relative.startswith("src/"):
                theirs = layers.of(relative[len("src/"):])
                if theirs is None:
                    problems.append(f"{where}, which is in no layer")
                elif theirs not in reach:
                    problems.append(f"{where}, of {theirs}, outside what tests of {own} may use "
                                    f"({' '.join(layers.ordered(reach))})")
            elif not (relative.startswith("tests/support/") or relative.startswith(f"tests/unit/{own}/")):
                problems.append(f"{where}, which is neither in tests/support/ nor among the tests of {own}")

    if show_graph:
        for (a, b), n in sorted(layer_edges.items()):
            out(f"{a} -> {b} ({n})")
    for problem in problems:
        out(problem)
    if problems:
        out(f"check_layers: {len(problems)} problems in {len(src_files)} files and {len(test_files)} test files")
        return 1
    out(f"check_layers: {len(src_files)} files in {len(layers.names)} layers and {len(test_files)} test "
        "files, no include outside a layer's allowed set, no folder cycle, no namespace outside a folder's own")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--graph", action="store_true")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    return check(args.root, args.graph)


if __name__ == "__main__":
    sys.exit(main())
