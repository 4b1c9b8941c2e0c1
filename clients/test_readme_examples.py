"""The README's examples, run as they stand, so that an edit that breaks one fails here.

Each fenced block that follows a line `<!-- tested example: NAME -->` is written to NAME in a
fresh directory and run there against the real sysaudio (on PATH) in a private audio session:
install.sh first (it installs the Python client with pip, as the README says, from a copy of
clients/python), the .py files with the Python it installs to, the .cjs and .mjs files with
Node.js, the package in node_modules as `npm install ./clients/node` puts it (a link to the
folder). `NAME, stopped by SIGTERM` marks an example that runs until it is sent SIGTERM, as a
supervisor stops a program: it gets it a second after it has started sysaudio. Each must end with
status 0, nothing on standard error, its sysaudio gone, and, when its last print says what it
prints in a comment (`print(x)  # Ending.STOPPED`), that as its last line.

SYSAUDIO_BINARY names the binary (ctest sets it, else build/sysaudio of this checkout),
SYSAUDIO_NODE the node program (else node on PATH).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

CLIENTS = Path(__file__).resolve().parent
REPOSITORY = CLIENTS.parent
sys.path.insert(0, str(CLIENTS / "python"))
from test_sysaudio_client import AudioSession  # noqa: E402

BINARY = os.environ.get("SYSAUDIO_BINARY", str(REPOSITORY / "build" / "sysaudio"))
NODE = os.environ.get("SYSAUDIO_NODE") or shutil.which("node") or "node"
EXAMPLE = re.compile(
    r"^<!-- tested example: (?P<name>[\w.-]+)(?P<sigterm>, stopped by SIGTERM)? -->\n"
    r"```(?P<language>\w+)\n(?P<code>.*?)^```$", re.MULTILINE | re.DOTALL)
# Generous: on a loaded two-core machine, beside other tests' sessions.
EXAMPLE_TIMEOUT = 120


def readme_examples():
    text = (REPOSITORY / "README.md").read_text()
    return [match.groupdict() for match in EXAMPLE.finditer(text)]


def stated_output(code):
    """What the example's last print says, in its comment, that it prints; None if it says not."""
    prints = [line for line in code.splitlines() if re.match(r"\s*(print|console\.log)\(", line)]
    if not prints:
        return None
    comment = re.search(r"(#|//)\s*(.+?)\s*$", prints[-1])
    return comment.group(2) if comment else None


def children(pid):
    """The pids of the process's children, as the kernel lists them."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as file:
                found += [int(child) for child in file.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as file:
            return file.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


class ReadmeExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.examples = readme_examples()
        cls.directory = Path(tempfile.mkdtemp(prefix="sysaudio-readme-examples."))
        cls.addClassCleanup(shutil.rmtree, cls.directory)
        # sysaudio on PATH, and the Python that runs these tests as python3, as on the machine
        # the README speaks of (Debian's, with its setuptools and wheel).
        bin_directory = cls.directory / "bin"
        bin_directory.mkdir()
        (bin_directory / "sysaudio").symlink_to(os.path.abspath(BINARY))
        (bin_directory / "python3").symlink_to(sys.executable)
        cls.path = f"{bin_directory}{os.pathsep}{os.environ.get('PATH', '')}"
        # The clone's clients, copied: pip builds in place.
        shutil.copytree(CLIENTS / "python", cls.directory / "clients" / "python",
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        modules = cls.directory / "node_modules"
        modules.mkdir()
        (modules / "sysaudio-client").symlink_to(CLIENTS / "node")
        session = AudioSession()
        cls.addClassCleanup(session.stop)
        cls.session_env = session.env

    def test_the_readme_shows_each_kind_of_example(self):
        names = [example["name"] for example in self.examples]
        for ending in (".sh", ".py", ".cjs", ".mjs"):
            self.assertTrue(any(name.endswith(ending) for name in names), f"no {ending}: {names}")
        self.assertTrue(any(example["sigterm"] for example in self.examples))
        self.assertEqual(len(names), len(set(names)), f"a name twice: {names}")

    def test_each_example_runs_as_it_stands(self):
        installs = [example for example in self.examples if example["name"].endswith(".sh")]
        for example in installs:
            with self.subTest(example["name"]):
                self.install(example)
        python = self.directory / ".venv" / "bin" / "python"
        for example in self.examples:
            name = example["name"]
            if name.endswith(".py"):
                self.assertTrue(python.exists(), "no install.sh made .venv/bin/python")
                command = [str(python), name]
            elif name.endswith((".cjs", ".mjs")):
                command = [NODE, name]
            else:
                continue
            with self.subTest(name):
                (self.directory / name).write_text(example["code"])
                self.run_example(command, example)

    def install(self, example):
        script = self.directory / example["name"]
        script.write_text(example["code"])
        installed = subprocess.run(
            ["bash", "-e", str(script)], cwd=self.directory, capture_output=True, text=True,
            env=dict(os.environ, PATH=self.path), timeout=300)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)

    def run_example(self, command, example):
        env = dict(self.session_env, PATH=self.path)
        process = subprocess.Popen(command, cwd=self.directory, env=env, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        helpers = set()
        first_seen = None
        signalled = False
        deadline = time.monotonic() + EXAMPLE_TIMEOUT
        while process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                output, errors = process.communicate()
                self.fail(f"still running after {EXAMPLE_TIMEOUT} s:\n{output}{errors}")
            for child in children(process.pid):
                if command_name(child) == "sysaudio":
                    helpers.add(child)
                    first_seen = first_seen or time.monotonic()
            if (example["sigterm"] and not signalled and first_seen is not None
                    and time.monotonic() - first_seen >= 1):
                process.send_signal(signal.SIGTERM)
                signalled = True
            time.sleep(0.05)
        output, errors = process.communicate()
        self.assertEqual((process.returncode, errors), (0, ""), output)
        self.assertTrue(helpers, "no sysaudio was seen running")
        self.assertEqual([pid for pid in helpers if os.path.exists(f"/proc/{pid}")], [],
                         "its sysaudio is still there")
        expected = stated_output(example["code"])
        if expected is not None:
            self.assertEqual(output.splitlines()[-1:], [expected])


if __name__ == "__main__":
    unittest.main()
