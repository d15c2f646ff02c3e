"""Each program's man page against its --help: the same options, commands and environment
variables, the project's version, and a page that man renders without warnings.

The help text is what the program says about itself; the page is written apart, so this is where
the two are kept in step.

Environment: TAVIK_BIN (the programs), TAVIK_MAN_DIR (the configured pages of the build),
TAVIK_SOURCE_DIR (pages kept beside their programs' sources, such as the hub's).
"""

import glob
import os
import re
import shutil
import subprocess
import unittest

BIN = os.environ["TAVIK_BIN"]
MAN_DIR = os.environ["TAVIK_MAN_DIR"]
SOURCE_DIR = os.environ["TAVIK_SOURCE_DIR"]

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
VARIABLE = re.compile(r"\bTAVIK_[A-Z0-9_]+\b")


def pages():
    """(program, page path) for every section-1 page of the build and of hub/."""
    found = {}
    for path in glob.glob(os.path.join(SOURCE_DIR, "hub", "*.1")) + \
            glob.glob(os.path.join(MAN_DIR, "*.1")):
        found[os.path.basename(path)[:-2]] = path
    return sorted(found.items())


def plain(roff):
    """The page's text without font escapes, with its hyphens and breaks as typed."""
    text = roff.replace("\\-", "-").replace("\\&", "").replace("\\|", "")
    text = re.sub(r"\\f[BIRP]|\\f\(..", "", text)
    return text


def help_commands(help_text):
    """First words of the indented lines of the help's command section."""
    words = set()
    inside = False
    for line in help_text.splitlines():
        if re.match(r"^(COMMANDS|Commands:)", line):
            inside = True
        elif re.match(r"^[A-Za-z]", line):
            inside = False
        elif inside:
            m = re.match(r"^ {1,4}([a-z][a-z-]*)(\s|$)", line)
            if m:
                words.add(m.group(1))
    return words


def section(roff, name):
    """The roff source of one .SH section."""
    m = re.search(rf"^\.SH \"?{name}\"?\s*$(.*?)(?=^\.SH |\Z)", roff, re.M | re.S)
    return m.group(1) if m else ""


class ManPagesTest(unittest.TestCase):
    def test_pages_agree_with_the_help(self):
        checked = []
        for program, page in pages():
            path = os.path.join(BIN, program)
            if not os.path.exists(path):
                continue  # the program is not built here
            with self.subTest(program=program):
                checked.append(program)
                run = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                help_text = run.stdout
                with open(page, encoding="utf-8") as f:
                    roff = f.read()
                text = plain(roff)

                self.assertEqual(set(OPTION.findall(text)), set(OPTION.findall(help_text)),
                                 "options of the page (left) and the help (right)")
                self.assertEqual(set(VARIABLE.findall(text)), set(VARIABLE.findall(help_text)),
                                 "environment variables of the page and the help")

                commands = help_commands(help_text)
                if commands:
                    listed = set(re.findall(r"[a-z][a-z-]*", plain(section(roff, "COMMANDS"))))
                    self.assertLessEqual(commands, listed, "commands missing from the page")
                    # Every bold word of the page's command list is something the help names.
                    bold = set(re.findall(r"^\.B[IR]?\s+([a-z][a-z-]*)",
                                          plain(section(roff, "COMMANDS")), re.M))
                    self.assertLessEqual(bold, set(re.findall(r"[a-z][a-z-]*", help_text)),
                                         "commands of the page that the help does not know")

                version = subprocess.run([path, "--version"], capture_output=True, text=True,
                                         timeout=30)
                self.assertEqual(version.returncode, 0, version.stderr)
                number = version.stdout.split()[-1]
                title = re.search(r"^\.TH .*$", roff, re.M)
                self.assertIsNotNone(title)
                self.assertIn(f" {number}", title.group(0), "the page's version")
        self.assertIn("tavik", checked)
        self.assertIn("tavik-sim", checked)

    @unittest.skipIf(shutil.which("man") is None, "man is not installed")
    def test_pages_render_without_warnings(self):
        rendered = [path for _, path in pages()] + glob.glob(os.path.join(MAN_DIR, "*.8"))
        self.assertTrue(rendered)
        for page in rendered:
            with self.subTest(page=os.path.basename(page)):
                with open(page, encoding="utf-8") as f:
                    first = f.readline()
                if first.startswith(".so "):
                    # A page that includes another: that one is rendered in its own right.
                    target = first.split()[1]
                    self.assertTrue(os.path.exists(os.path.join(MAN_DIR, os.path.basename(target))),
                                    first)
                    continue
                run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", page],
                                     capture_output=True, text=True, timeout=60,
                                     env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "", "man's warnings")
                # Bold and underline come as overstrikes ("N\bNA\bA...").
                self.assertIn("NAME", re.sub(".\b", "", run.stdout))


if __name__ == "__main__":
    unittest.main(verbosity=2)
