"""Helpers for the end-to-end tests, which run inside tests/support/sandbox."""

import json
import os
import signal
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

from family_server import FamilyServer, make_test_ca  # noqa: F401  (re-exported for the tests)

AGENT = "/usr/local/libexec/brindlecove/brindlecove-agent"
SUPPORT_DIR = Path("/Library/Application Support/Brindlecove")
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


def root_filesystem_type():
    """The type of what is mounted on /; of several stacked there, the topmost (last)."""
    types = [fields[fields.index("-") + 1]
             for fields in map(str.split, Path("/proc/self/mountinfo").read_text().splitlines())
             if fields[4] == "/"]
    return types[-1] if types else None


def require_sandbox():
    """Refuses to go on unless this process runs inside the sandbox, whose / is a
    throwaway overlay; the tests change /etc/hosts and other system files."""
    if os.environ.get("BRINDLECOVE_SANDBOX") != "1" or root_filesystem_type() != "overlay":
        raise RuntimeError("not inside tests/support/sandbox: refusing to touch system files")


def run_agent(*args, env=None, stdin=None, timeout=60):
    """Runs the installed agent; returns a CompletedProcess with text stdout and stderr."""
    return subprocess.run(
        [AGENT, *args],
        env={**os.environ, **(env or {})},
        input=stdin,
        capture_output=True,
        text=True,
        errors="replace",
        timeout=timeout,
    )


class Daemon:
    """`brindlecove-agent run` in the background with its output collected."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            [AGENT, "run"], env={**os.environ, **env}, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace")

    def stop(self):
        """SIGTERM once the daemon handles it; the exit status and what it printed. Leaves in
        peak_kib the largest resident memory of the daemon and of the children it reaped."""
        wait_until(lambda: self.process.poll() is not None or blocks_sigterm(self.process.pid),
                   "the daemon never got ready for SIGTERM")
        if self.process.returncode is not None:
            out, err = self.process.communicate(timeout=20)
            return self.process.returncode, out, err
        self.process.send_signal(signal.SIGTERM)
        printed = {}
        readers = [threading.Thread(target=lambda s=stream: printed.update({s: s.read()}),
                                    daemon=True)
                   for stream in (self.process.stdout, self.process.stderr)]
        for reader in readers:
            reader.start()
        timer = threading.Timer(20, self.process.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(self.process.pid, 0)
        finally:
            timer.cancel()
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self.peak_kib = usage.ru_maxrss
        for reader in readers:
            reader.join(20)
        if len(printed) < 2:
            raise AssertionError("a process the daemon left holds its output open")
        printed = printed[self.process.stdout], printed[self.process.stderr]
        self.process.stdout.close()
        self.process.stderr.close()
        return (self.process.returncode, *printed)


def blocks_sigterm(pid):
    """Whether the process has blocked SIGTERM, as the agent does before it waits for it; a
    SIGTERM sent earlier, while a slow machine is still loading the program, would kill it."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)) != 0
    except OSError:
        pass
    return False


def start_family_server(tls=None):
    return FamilyServer(tls=tls).start()


def enroll(server, session_path, claim=True):
    """Starts an enrollment on the server as the agent would, stores its credential in the
    file at session_path (for BRINDLECOVE_SESSION_PATH) and, when asked, has a parent claim
    the code. Returns the session token."""
    request = urllib.request.Request(
        server.base_url + "/device-enrollment/start", method="POST",
        data=json.dumps({"display_name": "Den", "platform": "macos",
                         "installation_id": "e2e"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        tokens = json.load(answer)
    if claim and not server.claim(tokens["claim_token"]):
        raise RuntimeError("the server did not take the claim code")
    path = Path(session_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(tokens["session_token"])
    return tokens["session_token"]


def forget_agent_files(session_path):
    """Removes what an earlier test left: agent.json, plan.json and the credential file."""
    require_sandbox()
    for path in (support_path("agent.json"), support_path("plan.json"), Path(session_path)):
        path.unlink(missing_ok=True)


def trust_test_ca(ca_file):
    """Adds a test CA to the system bundle, which the agent's TLS stack trusts."""
    require_sandbox()
    with SYSTEM_CA_BUNDLE.open("a") as bundle:
        bundle.write("\n" + Path(ca_file).read_text())


def wait_until(condition, failure, seconds=30):
    """Polls condition until it holds; AssertionError(failure) after seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(failure)
        time.sleep(0.05)


def support_path(name):
    return SUPPORT_DIR / name


def read_support_file(name):
    """The file's bytes, or None when it does not exist."""
    try:
        return support_path(name).read_bytes()
    except FileNotFoundError:
        return None


def write_support_file(name, data):
    require_sandbox()
    path = support_path(name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
