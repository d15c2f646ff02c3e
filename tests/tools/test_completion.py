"""The bash completions of tavik and tavik-sim, run in bash with bash-completion loaded, against
the programs of this build (their --help is where the completions take options and commands)."""

import os
import shlex
import subprocess
import unittest

BIN = os.environ["TAVIK_BIN"]
SCRIPT = os.path.join(os.environ["TAVIK_SOURCE_DIR"], "packaging", "completion", "tavik.bash")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def complete(line):
    """The completions bash offers for `line` (the cursor at its end)."""
    words = line.split(" ")
    program = f"""
        source {BASH_COMPLETION}
        source {shlex.quote(SCRIPT)}
        PATH={shlex.quote(BIN)}:$PATH
        COMP_WORDS=({" ".join(shlex.quote(w) for w in words)})
        COMP_CWORD={len(words) - 1}
        COMP_LINE={shlex.quote(line)}
        COMP_POINT={len(line)}
        function=$(complete -p {words[0]} | sed 's/.*-F \\([^ ]*\\) .*/\\1/')
        "$function" {words[0]} {shlex.quote(words[-1])} {shlex.quote(words[-2])}
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    run = subprocess.run(["bash", "-c", program], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return sorted(w for w in run.stdout.split("\n") if w)


@unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
class CompletionTest(unittest.TestCase):
    def test_completions(self):
        cases = [
            ("tavik wri", ["write-digital"]),
            ("tavik read-a", ["read-all", "read-all-analog", "read-analog"]),
            ("tavik -c ", ["0", "1", "2", "3"]),
            ("tavik --c", ["--card", "--count", "--csv"]),
            ("tavik -c 1 set-", ["set-all-analog", "set-all-digital", "set-analog",
                                 "set-debounce", "set-digital"]),
            ("tavik-sim p", ["panel", "plug", "pulse"]),
            ("tavik-sim --v", ["--version"]),
            ("tavik-sim set 0 ", ["analog", "card", "counter", "input", "inputs"]),
            ("tavik-sim set 0 input 2 ", ["off", "on"]),
            ("tavik-sim fault 0 read", ["read-fail", "read-timeout"]),
            ("tavik-sim unplug ", ["--all"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(complete(line), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
