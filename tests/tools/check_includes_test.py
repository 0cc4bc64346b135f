"""The include check: the tree as committed passes, and each kind of edge the
DEPS files do not allow (or a circle between folders) makes it fail, naming it."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import check_includes  # noqa: E402  (tools/check_includes.py)

REPOSITORY = os.path.dirname(os.path.abspath(TOOLS))


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)


# A small tree: a product that may use the API, never the backend or the host.
BASE = {
    "DEPS": 'include_rules = ["-"]\n',
    "api/DEPS": 'include_rules = ["+api", "-api/backend"]\n',
    "api/Thing.h": "#pragma once\n#include <vector>\n",
    "api/backend/DEPS": 'include_rules = ["+api"]\n',
    "api/backend/Impl.cpp": '#include "api/Thing.h"\n#include "api/backend/Impl.h"\n',
    "api/backend/Impl.h": "#pragma once\n",
    "product/DEPS": 'include_rules = ["+api", "-api/backend"]\n',
    "product/Use.cpp": '#include "api/Thing.h"\n#include "product/Use.h"\n',
    "product/Use.h": "#pragma once\n",
    "host/DEPS": 'include_rules = ["+api", "+product"]\n',
    "host/Host.cpp": '#include "product/Use.h"\n#include "api/backend/Impl.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def check(self, extra):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**BASE, **extra})
            return check_includes.check(root)

    def test_the_small_tree_passes(self):
        self.assertEqual(self.check({}), [])

    def test_each_edge_outside_the_rules_is_named(self):
        rows = [
            ("product reaches into a backend", "product/Bad.cpp", '#include "api/backend/Impl.h"\n',
             "product/Bad.cpp:1: includes api/backend/Impl.h"),
            ("the API names a backend", "api/Bad.h", '#pragma once\n#include "api/backend/Impl.h"\n',
             "api/Bad.h:2: includes api/backend/Impl.h"),
            ("the product includes the host", "product/Bad.cpp", '#include "host/Host.h"\n',
             "product/Bad.cpp:1: includes host/Host.h"),
            ("a folder without rules of its own inherits the root's refusal", "loose/Bad.cpp",
             '#include "api/Thing.h"\n', "loose/Bad.cpp:1: includes api/Thing.h"),
        ]
        for name, path, text, expected in rows:
            with self.subTest(name):
                problems = self.check({path: text})
                edges = [problem for problem in problems if not problem.startswith("folders")]
                self.assertEqual(len(edges), 1, problems)
                self.assertTrue(edges[0].startswith(expected), edges[0])

    def test_a_deeper_rule_wins_over_the_same_prefix_above(self):
        problems = self.check({
            "product/inner/DEPS": 'include_rules = ["+api/backend"]\n',
            "product/inner/Ok.cpp": '#include "api/backend/Impl.h"\n',
        })
        self.assertEqual(problems, [])

    def test_folders_that_include_each_other_are_a_circle(self):
        problems = self.check({
            "api/DEPS": 'include_rules = ["+api", "+product"]\n',
            "api/Loop.cpp": '#include "product/Use.h"\n',
        })
        self.assertEqual(problems, ["folders include each other: api -> product -> api"])

    def test_a_malformed_rule_stops_the_check(self):
        result = subprocess.run(
            [sys.executable, os.path.join(TOOLS, "check_includes.py"), self.make_bad_tree()],
            capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("starts with neither + nor -", result.stderr)

    def make_bad_tree(self):
        root = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root], check=False))
        write_tree(root, {"DEPS": 'include_rules = ["api"]\n', "a/A.cpp": '#include "b/B.h"\n'})
        return root

    def test_the_repository_passes(self):
        problems = check_includes.check(REPOSITORY)
        self.assertEqual(problems, [], "\n".join(problems))


if __name__ == "__main__":
    unittest.main()
