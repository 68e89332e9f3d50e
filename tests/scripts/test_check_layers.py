"""scripts/check_layers.py on a small tree of three layers: the tree as written passes, and each
fault put into it is reported with its file and line and fails the check."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import check_layers  # noqa: E402

# low <- mid <- top, each using only the one below it; low's testing header declares a lock handle
# that low/lock.cpp defines.
TREE = {
    "src/layers.txt": "# bottom first\nlow:\nmid: low\ntop: mid\n",
    "src/low/a.hpp": "#pragma once\n",
    "src/low/testing.hpp": "#pragma once\n#include <mutex>\nstd::mutex& low_lock();\n"
                           "struct Access { static int f() { return g(); } };\n",
    "src/low/lock.cpp": '#include "low/testing.hpp"\nstd::mutex& low_lock() { static std::mutex m; return m; }\n',
    "src/low/posix/p.cpp": '#include "low/a.hpp"\nnamespace qm {\nusing namespace std::chrono_literals;\n}\n'
                           'namespace qm::low {\nnamespace detail {\nint f() { return 1; }\n}\nnamespace {\n'
                           'const char* g() { return "namespace qm::top { int h() {} }"; }\n}\n}\n',
    "src/mid/b.hpp": '#pragma once\n#include "low/a.hpp"\nnamespace qm::low {\nstruct Lock;\nclass Entry;\n}\n'
                     'namespace qm {\nnamespace mid {\nstruct B { char open = \'{\'; };\n}\n}\n',
    "src/top/c.cpp": '#include <vector>\n#include "mid/b.hpp"\nnamespace {\nint local() { return 0; }\n}\n'
                     'namespace qm::top {\nint c() { return local(); }\n}  // namespace qm::top\n',
    "tests/support/fixture.hpp": '#include "top/c.hpp"\n',
    "tests/unit/top/local.hpp": "",
    "tests/unit/top/test_c.cpp": '#include "low/a.hpp"\n#include "fixture.hpp"\n#include "local.hpp"\n'
                                 '#include "low/testing.hpp"\n',
    "tests/bench/bench_c.cpp": '#include "top/c.hpp"\n#include "low/testing.hpp"\n',
}
TREE["src/top/c.hpp"] = "#pragma once\n"

# Each fault: the files it writes, and a line the check must print for it.
FAULTS = [
    ("an include outside the layer's allowed set, though below it",
     {"src/top/c.cpp": '#include "mid/b.hpp"\n#include "low/a.hpp"\n'},
     "src/top/c.cpp:2: includes low/a.hpp, of low, outside what top may use (mid)"),
    ("an include of a layer above",
     {"src/low/posix/p.cpp": '#include "low/a.hpp"\n\n#include "top/c.hpp"\n'},
     "src/low/posix/p.cpp:3: includes top/c.hpp, of top, outside what low may use (nothing)"),
    ("a grant nothing uses", {"src/layers.txt": "low:\nmid: low\ntop: mid low\n"},
     "src/layers.txt:3: top may use low but includes none of its headers"),
    ("a grant of a layer listed after", {"src/layers.txt": "low:\ntop: mid\nmid: low\n"},
     "src/layers.txt:2: top may use mid, which is no layer listed before it"),
    ("layers that may use each other",
     {"src/layers.txt": "low: mid\nmid: low\ntop: mid\n"},
     "src/layers.txt: layers that may use each other: low <-> mid"),
    ("a line that names no allowed set", {"src/layers.txt": "low\nmid: low\ntop: mid\n"},
     "src/layers.txt:1: not 'layer: the layers it may use'"),
    ("folders of one layer that include each other",
     {"src/low/posix/q.hpp": '#include "low/a.hpp"\n', "src/low/a.hpp": '#include "low/posix/q.hpp"\n'},
     "src/: folders that include each other: low <-> low/posix"),
    ("a file in no layer", {"src/other/x.cpp": ""}, "src/other/x.cpp: in no layer of src/layers.txt"),
    ("a header that does not exist", {"src/mid/b.cpp": '#include "mid/none.hpp"\n'},
     "src/mid/b.cpp:1: includes mid/none.hpp, which is no file under src/"),
    ("a testing header in another layer's file",
     {"src/mid/b.cpp": '#include "low/testing.hpp"\n#include "low/a.hpp"\nstd::mutex& low_lock() {}\n'},
     "src/mid/b.cpp:1: includes low/testing.hpp: only tests and the files of low that define what it"),
    ("a testing header in its own layer's file that defines nothing it declares",
     {"src/low/other.cpp": '#include "low/testing.hpp"\nint g() { return low_lock() ? 1 : 0; }\n'},
     "src/low/other.cpp:1: includes low/testing.hpp: only tests and the files of low that define what it"),
    ("a unit test of a layer that includes a layer above it",
     {"tests/unit/mid/test_b.cpp": '#include "mid/b.hpp"\n#include "top/c.hpp"\n'},
     "tests/unit/mid/test_b.cpp:2: includes top/c.hpp, of top, outside what tests of mid may use (low mid)"),
    ("a unit test that includes another layer's test helper",
     {"tests/unit/mid/test_b.cpp": '#include "../top/local.hpp"\n'},
     "tests/unit/mid/test_b.cpp:1: includes ../top/local.hpp, which is neither in tests/support/ nor among"),
    ("a unit test in a folder of no layer", {"tests/unit/other/test_x.cpp": ""},
     "tests/unit/other/test_x.cpp: in no folder tests/unit/<layer>/"),
    ("a test program that includes a header that does not exist",
     {"tests/bench/bench_c.cpp": '#include "top/none.hpp"\n'},
     "tests/bench/bench_c.cpp:1: includes top/none.hpp, which is no file"),
    ("a file that defines a class in another folder's namespace, which that folder's classes may befriend",
     {"src/top/c.cpp": '#include "mid/b.hpp"\n\nnamespace qm::mid {\nstruct Loop {\n  void run();\n};\n}\n'},
     "src/top/c.cpp:3: opens namespace qm::mid around more than declarations of classes: the code of src/top/ "
     "lives in qm::top"),
    ("another folder's namespace opened inside qm",
     {"src/top/c.cpp": 'namespace qm {\nnamespace mid {\nint f() { return 1; }\n}\n}\n'},
     "src/top/c.cpp:2: opens namespace qm::mid around more than declarations of classes"),
    ("qm itself opened around more than using-directives",
     {"src/top/c.cpp": 'namespace qm {\nusing namespace std::chrono_literals;\nint f();\n}\n'},
     "src/top/c.cpp:1: opens namespace qm around more than using-directives: the code of src/top/ lives in qm::top"),
    ("a folder's namespace beside its name", {"src/low/posix/p.cpp": 'namespace qm::lower {\nint f();\n}\n'},
     "src/low/posix/p.cpp:1: opens namespace qm::lower around more than declarations of classes"),
    ("a folder of tests/ that the rule does not name", {"tests/extra/x.cpp": ""},
     "tests/extra/x.cpp: in a folder of tests/ that the rule of scripts/check_layers.py does not name"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        lines = []
        code = check_layers.check(root, out=lines.append)
    return code, lines


class CheckLayers(unittest.TestCase):
    def test_the_tree_as_written_passes(self):
        code, lines = run(TREE)
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, ["check_layers: 7 files in 3 layers and 4 test files, no include outside a "
                                 "layer's allowed set, no folder cycle, no namespace outside a "
                                 "folder's own"])

    def test_each_fault_is_reported_and_fails(self):
        for name, changes, expected in FAULTS:
            with self.subTest(name):
                code, lines = run({**TREE, **changes})
                self.assertEqual(code, 1, lines)
                self.assertTrue(any(line.startswith(expected) for line in lines), "\n".join(lines))

    def test_this_checkout_passes(self):
        lines = []
        self.assertEqual(check_layers.check(os.path.join(HERE, "..", ".."), out=lines.append), 0, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
