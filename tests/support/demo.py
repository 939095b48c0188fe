"""The agent's main job as far as this build goes, played inside the sandbox: a local family
server on 127.0.0.1 playing the parents, the installed agent configured to talk to it,
`pair` showing the claim code that a parent enters, and the daemon running one sync."""

import signal
import subprocess
import sys
from pathlib import Path

import e2e

PLAN = {"default_app_action": "allow", "timezone": "Europe/London",
        "web": {"enabled": True, "safe_search": True,
                "blocked_domains": ["games.example", "videos.example"]}}


def show(*args):
    print(f"$ brindlecove-agent {' '.join(args)}", flush=True)
    result = e2e.run_agent(*args)
    sys.stdout.write(result.stdout + result.stderr)
    print(f"(exit status {result.returncode})\n", flush=True)
    return result


def pair(server):
    """`pair` stores the credential and prints the claim code; a parent then enters it."""
    result = show("pair")
    lines = result.stdout.split("\n")
    at = next((i for i, line in enumerate(lines) if line.endswith("type this code:")), None)
    if result.returncode != 0 or at is None:
        return False
    code = lines[at + 2].strip()
    server.claim(code)
    print(f"A parent entered the code {code} in the Brindlecove app.\n")
    return True


def run_one_sync(server):
    print("$ brindlecove-agent run   (until the first sync has ended, then SIGTERM)", flush=True)
    daemon = subprocess.Popen([e2e.AGENT, "run"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    server.wait_for("POST", "/device-session/heartbeat")
    daemon.send_signal(signal.SIGTERM)
    out, _ = daemon.communicate(timeout=20)
    sys.stdout.write(out)
    print(f"(exit status {daemon.returncode})\n")
    print("What the family server heard:")
    for request in server.requests():
        print(f"  {request.method} {request.path} {request.body}")
    print("\nplan.json:", e2e.read_support_file("plan.json").decode())
    print("\n/etc/hosts:")
    print(Path("/etc/hosts").read_text())


def main():
    e2e.require_sandbox()
    with e2e.start_family_server() as server:
        print(f"The local family server listens at {server.base_url}.\n")
        if show("configure", "--api", server.base_url).returncode != 0:
            return 1
        server.set_plan(PLAN)
        if not pair(server):
            return 1
        run_one_sync(server)
        show("unfilter")
    return 0


if __name__ == "__main__":
    sys.exit(main())
