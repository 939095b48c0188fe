"""The agent's main job as far as this build goes, played inside the sandbox: a local family
server on 127.0.0.1 playing the parents, the installed agent configured to talk to it, an
enrollment that a parent claims, and the daemon running one sync."""

import json
import os
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

import e2e

SESSION = "/var/lib/brindlecove-demo/session"
PLAN = {"default_app_action": "allow", "timezone": "Europe/London",
        "web": {"enabled": True, "safe_search": True,
                "blocked_domains": ["games.example", "videos.example"]}}


def show(*args):
    print(f"$ brindlecove-agent {' '.join(args)}", flush=True)
    result = e2e.run_agent(*args)
    sys.stdout.write(result.stdout + result.stderr)
    print(f"(exit status {result.returncode})\n", flush=True)
    return result


def enroll(server):
    request = urllib.request.Request(
        server.base_url + "/device-enrollment/start", method="POST",
        data=json.dumps({"display_name": "Den", "platform": "macos",
                         "installation_id": "demo"}).encode())
    with urllib.request.urlopen(request) as answer:
        tokens = json.load(answer)
    Path(SESSION).parent.mkdir(parents=True, exist_ok=True)
    Path(SESSION).write_text(tokens["session_token"])
    print(f"Enrolled; the claim code is {tokens['claim_token']}.")
    server.claim(tokens["claim_token"])
    print("A parent entered the code in the Brindlecove app.\n")


def run_one_sync(server):
    print("$ brindlecove-agent run   (until the first sync has ended, then SIGTERM)", flush=True)
    daemon = subprocess.Popen([e2e.AGENT, "run"], env={**os.environ, "BRINDLECOVE_SESSION_PATH": SESSION},
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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
        enroll(server)
        run_one_sync(server)
        show("unfilter")
    return 0


if __name__ == "__main__":
    sys.exit(main())
