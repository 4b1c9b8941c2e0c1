"""`audio-session.sh run -- CMD` stopped as a supervisor, `timeout` or `subprocess.terminate()`
stop it: a signal sent to the script's pid alone. CMD must get the signal, the session's daemons
and directory must go, and the script must end with CMD's own status, as a shell reports it.

CMD is a stand-in that records what it sees and reacts to the signal as it is told to; the
session is real. The script is found through AUDIO_SESSION_SCRIPT (ctest sets it), else at
scripts/audio-session.sh of this checkout.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]
SESSION_SCRIPT = os.environ.get(
    "AUDIO_SESSION_SCRIPT", str(REPOSITORY / "scripts" / "audio-session.sh"))
# Generous: sessions of other tests start beside this one on a loaded two-core machine.
SESSION_TIMEOUT = 90
DAEMONS = ("dbus", "pipewire", "wireplumber", "pipewire-pulse")

# The stand-in: writes its pid and its session directory, says "ready" on standard error, then
# waits. On INT, TERM or HUP it writes the signal's name, then does what REACTION says:
#   die     end by the signal, with its default action
#   exit:N  end with status N
#   ignore  go on as if nothing happened
STAND_IN = r"""
import os, signal, sys, time
record, reaction = sys.argv[1], sys.argv[2]

def note(text):
    with open(record, "a") as file:
        file.write(text + "\n")

def on_signal(number, frame):
    note("signal " + signal.Signals(number).name)
    if reaction == "die":
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    elif reaction.startswith("exit:"):
        os._exit(int(reaction[5:]))

for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    # A signal this process started with ignored stays ignored, as in a program that installs no
    # handler, so that the test sees what sysaudio would.
    if signal.getsignal(number) != signal.SIG_IGN:
        signal.signal(number, on_signal)
note("pid %d" % os.getpid())
note("session " + os.environ.get("AUDIO_SESSION_DIR", ""))
sys.stderr.write("ready\n")
sys.stderr.flush()
while True:
    time.sleep(1)
"""


def is_alive(pid):
    """True while pid names a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            state = file.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def clean_environment():
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("PIPEWIRE_", "PULSE_", "XDG_", "JACK_"))
            and name != "DBUS_SESSION_BUS_ADDRESS"}


class SignalToTheScriptTest(unittest.TestCase):
    def run_until_ready(self, reaction):
        """Starts the script with the stand-in; returns the script's process, the record file,
        and the stand-in's pid and session directory once it is ready."""
        directory = tempfile.mkdtemp(prefix="audio-session-run-test.")
        self.addCleanup(subprocess.run, ["rm", "-rf", directory])
        record = os.path.join(directory, "record")
        script = subprocess.Popen(
            [SESSION_SCRIPT, "run", "--", sys.executable, "-c", STAND_IN, record, reaction],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=clean_environment(),
            # A process group of its own, as a shell gives a job, so that the whole group can be
            # signalled as Ctrl-C at a terminal does.
            start_new_session=True)
        self.addCleanup(self.end_leftovers, script)
        # The script's own complaints, if any, come before the stand-in's line.
        lines = []
        deadline = time.monotonic() + SESSION_TIMEOUT
        while time.monotonic() < deadline:
            line = script.stderr.readline().decode()
            if not line or line == "ready\n":
                break
            lines.append(line)
        self.assertEqual(line, "ready\n", f"the stand-in did not start: {''.join(lines)}")
        recorded = self.recorded(record)
        pid = int(recorded[0].split()[1])
        session = recorded[1].split(maxsplit=1)[1]
        self.assertTrue(os.path.isdir(session), session)
        self.addCleanup(self.stop_leftover_session, session)
        daemons = {}
        for name in DAEMONS:
            with open(os.path.join(session, f"{name}.pid")) as file:
                daemons[name] = int(file.read())
        self.assertTrue(all(is_alive(daemon) for daemon in daemons.values()), daemons)
        return script, record, pid, session, daemons

    @staticmethod
    def recorded(record):
        with open(record) as file:
            return file.read().splitlines()

    @staticmethod
    def end_leftovers(script):
        # Only if the script failed its job: nothing it started may outlive the test run.
        if script.poll() is None:
            script.kill()
            script.wait()
        script.stderr.close()

    @staticmethod
    def stop_leftover_session(session):
        if os.path.exists(session):
            subprocess.run([SESSION_SCRIPT, "stop", session], timeout=60, check=False)

    def assert_all_gone(self, pid, session, daemons):
        self.assertFalse(is_alive(pid), "the command is still running")
        left = [name for name, daemon in daemons.items() if is_alive(daemon)]
        self.assertEqual(left, [], "daemons of the session still running")
        self.assertFalse(os.path.exists(session), "the session's directory is left")

    def test_a_signal_to_the_script_alone_reaches_the_command_and_ends_the_session(self):
        # (the signal, what the command does with it, the script's status)
        cases = [
            (signal.SIGINT, "die", 128 + signal.SIGINT),
            (signal.SIGTERM, "die", 128 + signal.SIGTERM),
            (signal.SIGHUP, "die", 128 + signal.SIGHUP),
            # The command's own status, not the signal's number: it chose how to end.
            (signal.SIGTERM, "exit:0", 0),
            (signal.SIGINT, "exit:3", 3),
        ]
        for number, reaction, status in cases:
            with self.subTest(signal=number.name, reaction=reaction):
                script, record, pid, session, daemons = self.run_until_ready(reaction)
                os.kill(script.pid, number)
                self.assertEqual(script.wait(SESSION_TIMEOUT), status)
                self.assertIn(f"signal {number.name}", self.recorded(record))
                self.assert_all_gone(pid, session, daemons)

    def test_a_command_that_ignores_the_signal_is_killed_in_the_end(self):
        script, record, pid, session, daemons = self.run_until_ready("ignore")
        signalled = time.monotonic()
        os.kill(script.pid, signal.SIGTERM)
        self.assertEqual(script.wait(SESSION_TIMEOUT), 128 + signal.SIGKILL)
        # It had its grace period first.
        self.assertGreaterEqual(time.monotonic() - signalled, 4)
        self.assertIn("signal SIGTERM", self.recorded(record))
        self.assert_all_gone(pid, session, daemons)

    def test_the_whole_group_signalled_as_by_ctrl_c(self):
        # The command and the script both get it, at the same moment: the script's wait for the
        # command is cut short just as the command ends, which lost the command's status in about
        # every other try of a plain wait. So a few tries.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                script, record, pid, session, daemons = self.run_until_ready("die")
                os.killpg(script.pid, signal.SIGINT)
                self.assertEqual(script.wait(SESSION_TIMEOUT), 128 + signal.SIGINT)
                self.assert_all_gone(pid, session, daemons)

    def test_a_command_that_ends_by_itself_gives_its_status(self):
        script, record, pid, session, daemons = self.run_until_ready("exit:5")
        # Signalled directly, not through the script: it ends on its own as far as the script knows.
        os.kill(pid, signal.SIGHUP)
        self.assertEqual(script.wait(SESSION_TIMEOUT), 5)
        self.assert_all_gone(pid, session, daemons)


if __name__ == "__main__":
    unittest.main()
