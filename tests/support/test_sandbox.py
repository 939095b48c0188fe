import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import unittest
from unittest import mock
from pathlib import Path

import e2e
from family_server import FamilyServer

HERE = Path(__file__).resolve().parent
SANDBOX = str(HERE / "sandbox")
# The source tree, handed in read-only: a checkout under /tmp would not show through the
# overlay of /.
SOURCE_TREE = str(HERE.parent.parent)
PYTHON = "/usr/bin/python3"
# Paths the agent writes; the sandbox must keep every write to them inside.
SYSTEM_PATHS = [
    Path("/etc/hosts"),
    Path("/Library/Application Support/Brindlecove/x"),
    Path("/usr/local/libexec/brindlecove/y"),
    Path(e2e.AGENT),
]


def snapshot(path):
    """What a path holds now: its digest, 'directory', or None when it does not exist."""
    if path.is_dir():
        return "directory"
    if path.exists():
        return hashlib.sha256(path.read_bytes()).hexdigest()
    return None


def sandbox(*args, **kwargs):
    return subprocess.run([SANDBOX, "--expose", SOURCE_TREE, *args], capture_output=True,
                          text=True, timeout=60, **kwargs)


def in_sandbox(script, *options):
    return sandbox(*options, "--", "/bin/sh", "-c", script)


def in_sandbox_python(code, *options):
    return sandbox(*options, "--", PYTHON, "-c", textwrap.dedent(code),
                   env={**os.environ, "PYTHONPATH": str(HERE)})


def mount_points():
    return sorted(line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines())


@unittest.skipUnless(os.geteuid() == 0, "the sandbox needs root")
class SandboxTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def test_writes_to_system_files_stay_inside(self):
        before = {path: snapshot(path) for path in SYSTEM_PATHS}
        mounts = mount_points()
        result = in_sandbox(f"""
            set -e
            # replaced by rename, as the agent does: a bind mount would refuse this with EBUSY
            {{ cat /etc/hosts; echo '0.0.0.0 blocked.example'; }} > /etc/hosts.new
            mv /etc/hosts.new /etc/hosts
            mkdir -p '/Library/Application Support/Brindlecove' /usr/local/libexec/brindlecove
            echo written > '/Library/Application Support/Brindlecove/x'
            echo written > /usr/local/libexec/brindlecove/y
            echo written > {e2e.AGENT}
            cp /etc/hosts {self.folder}/hosts-inside
        """, "--share", str(self.folder))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("0.0.0.0 blocked.example", (self.folder / "hosts-inside").read_text())
        self.assertEqual({path: snapshot(path) for path in SYSTEM_PATHS}, before)
        self.assertEqual(mount_points(), mounts)

    def test_a_shared_folder_is_written_through_and_the_source_tree_is_not(self):
        unshared = HERE / "written-inside-the-sandbox"
        self.addCleanup(unshared.unlink, missing_ok=True)
        # The exposed source tree is read-only inside.
        result = in_sandbox(f"echo a > {self.folder}/result; ! echo b 2>/dev/null > {unshared}",
                            "--share", str(self.folder))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.folder / "result").read_text(), "a\n")
        self.assertFalse(unshared.exists())

    def test_the_exit_status_of_the_command_is_passed_through(self):
        cases = [("success", "exit 0", 0), ("failure", "exit 1", 1), ("any status", "exit 42", 42),
                 ("killed by a signal", "kill -TERM $$", 128 + 15)]
        for name, script, status in cases:
            with self.subTest(name):
                self.assertEqual(in_sandbox(script).returncode, status)

    def test_output_passes_through_and_the_working_folder_is_kept(self):
        result = sandbox("--", "/bin/sh", "-c", "echo to-out; echo to-err >&2; pwd", cwd=HERE)
        self.assertEqual((result.stdout, result.stderr), (f"to-out\n{HERE}\n", "to-err\n"))

    def test_install_puts_a_root_owned_executable_at_the_agent_path(self):
        before = snapshot(Path(e2e.AGENT))
        binary = self.folder / "built-agent"
        binary.write_text("#!/bin/sh\necho agent says $1\n")
        binary.chmod(0o600)
        # The picture module built beside it goes beside it.
        (self.folder / "brindlecove-pictures.so").write_text("module")
        module = Path(e2e.AGENT).parent / "brindlecove-pictures.so"
        result = in_sandbox(f"stat -c '%a %U %G' {e2e.AGENT} {module}; {e2e.AGENT} hello", "--install", str(binary))
        self.assertEqual((result.returncode, result.stdout),
                         (0, "755 root root\n755 root root\nagent says hello\n"), result.stderr)
        self.assertEqual(snapshot(Path(e2e.AGENT)), before)

    def test_the_guard_passes_inside(self):
        inside = in_sandbox_python("""
            import os, e2e
            e2e.require_sandbox()
            print(os.environ["BRINDLECOVE_SANDBOX"])
        """)
        self.assertEqual((inside.returncode, inside.stdout), (0, "1\n"), inside.stderr)

    @unittest.skipIf(os.environ.get("BRINDLECOVE_SANDBOX"), "already inside a sandbox")
    def test_the_guard_refuses_outside_even_with_the_variable_set(self):
        with mock.patch.dict(os.environ, {"BRINDLECOVE_SANDBOX": "1"}), self.assertRaises(RuntimeError):
            e2e.require_sandbox()

    def test_a_family_server_inside_is_reachable_and_nothing_outside_is(self):
        with FamilyServer() as outside:
            result = in_sandbox_python(f"""
                import os, socket, urllib.error, urllib.request
                from family_server import FamilyServer
                print(sorted(os.listdir("/sys/class/net")))
                with FamilyServer() as server:
                    try:
                        urllib.request.urlopen(server.base_url + "/device-session/software", timeout=10)
                    except urllib.error.HTTPError as refusal:
                        print(refusal.code)
                try:
                    socket.create_connection(("127.0.0.1", {outside.port}), timeout=10)
                except ConnectionRefusedError:
                    print("outside server refused")
            """)
            self.assertEqual(outside.requests(), [])
        self.assertEqual((result.returncode, result.stdout), (0, "['lo']\n401\noutside server refused\n"),
                         result.stderr)

    def test_a_test_ca_trusted_inside_is_trusted_by_the_system_bundle_there_only(self):
        before = snapshot(e2e.SYSTEM_CA_BUNDLE)
        result = in_sandbox_python("""
            import ssl, tempfile, urllib.error, urllib.request
            import e2e
            ca = e2e.make_test_ca(tempfile.mkdtemp())
            e2e.trust_test_ca(ca.ca_file)
            with e2e.start_family_server(tls=ca) as server:
                try:
                    urllib.request.urlopen(server.base_url + "/device-session/software", timeout=10)
                except urllib.error.HTTPError as refusal:
                    print(refusal.code)
        """)
        self.assertEqual((result.returncode, result.stdout), (0, "401\n"), result.stderr)
        self.assertEqual(snapshot(e2e.SYSTEM_CA_BUNDLE), before)

    def test_nothing_started_inside_outlives_the_sandbox(self):
        result = in_sandbox("sleep 31337 & exit 0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"sleep\x0031337\x00", list(running_command_lines()))

    def test_terminating_the_sandbox_ends_everything_inside(self):
        started = self.folder / "started"
        process = subprocess.Popen([SANDBOX, "--share", str(self.folder), "--", "/bin/sh", "-c",
                                    f"sleep 4243 & touch {started}; wait"])
        self.addCleanup(process.kill)
        e2e.wait_until(started.exists, "the command did not start")
        process.terminate()
        self.assertEqual(process.wait(timeout=30), -signal.SIGTERM)
        e2e.wait_until(lambda: b"sleep\x004243\x00" not in list(running_command_lines()),
                   "a process started inside outlived the sandbox")

    def test_usage_errors_fail_with_one_sentence(self):
        cases = [
            ("no command", []),
            ("nothing after the separator", ["--"]),
            ("unknown option", ["--bogus", "--", "true"]),
            ("missing binary", ["--install", str(self.folder / "absent"), "--", "true"]),
            ("shared path is not a folder", ["--share", str(self.folder / "absent"), "--", "true"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = sandbox(*args)
                self.assertEqual(result.returncode, 125)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv is missing")
    def test_refuses_to_run_without_root(self):
        result = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SANDBOX, "--", "true"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (125, "sandbox: the sandbox must be run as root.\n"))


def running_command_lines():
    for entry in Path("/proc").iterdir():
        try:
            yield (entry / "cmdline").read_bytes()
        except OSError:
            continue


if __name__ == "__main__":
    unittest.main()
