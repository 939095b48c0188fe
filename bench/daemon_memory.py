"""Resident memory of the real daemon once it is idle after its first sync. Runs inside the
sandbox (bench/daemon_memory.sh) against the local family server."""

import os
import signal
import subprocess
import time
from pathlib import Path

import e2e

SESSION = "/var/lib/brindlecove-bench/session"


def memory_kb(pid):
    """VmRSS, RssAnon and RssFile of the process, in kB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmRSS", "RssAnon", "RssFile"):
            values[name] = int(rest.split()[0])
    return values


def main():
    e2e.require_sandbox()
    with e2e.start_family_server() as server:
        e2e.run_agent("configure", "--api", server.base_url)
        e2e.enroll(server, SESSION)
        daemon = subprocess.Popen([e2e.AGENT, "run"], stdout=subprocess.DEVNULL,
                                  env={**os.environ, "BRINDLECOVE_SESSION_PATH": SESSION})
        started = time.monotonic()
        server.wait_for("POST", "/device-session/heartbeat")
        first_sync = time.monotonic() - started
        time.sleep(2)
        print(f"first sync ended {first_sync * 1000:.0f} ms after start "
              f"({len(server.requests()) - 1} requests)")
        memory = memory_kb(daemon.pid)
        # Most of the resident set is library pages shared with every other process.
        print(f"idle daemon resident memory: {memory['VmRSS']} kB "
              f"({memory['RssAnon']} kB its own, {memory['RssFile']} kB mapped files)")
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=20)


if __name__ == "__main__":
    main()
