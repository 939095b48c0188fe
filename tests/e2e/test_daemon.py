"""The root daemon (`run`) against the local family server: one sync, every kind of server
refusal, and SIGTERM."""

import json
import os
import re
import stat
import time
import unittest
from pathlib import Path

import e2e

SESSION = Path("/var/lib/brindlecove-test/session")
PLAN = {"default_app_action": "allow",
        "web": {"enabled": True, "blocked_domains": ["games.example", "videos.example"]}}
OS_VERSION = re.compile(r"^Linux \d+\.\d+\.\d+$")


class DaemonTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        e2e.forget_agent_files(SESSION)
        Path("/etc/hosts").write_text("127.0.0.1 localhost\n::1 localhost\n")
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)

    def enroll(self, claim=True):
        """An enrollment on the server whose credential the daemon will find."""
        return e2e.enroll(self.server, SESSION, claim)

    def start_daemon(self):
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        return daemon

    def test_idle_daemon_and_status_leave_the_picture_libraries_unloaded(self):
        picture_library = re.compile(r"libopencv|libvips|brindlecove-pictures")
        self.assertTrue((Path(e2e.AGENT).parent / "brindlecove-pictures.so").is_file())
        self.enroll()
        self.server.set_plan(PLAN)
        daemon = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat")
        maps = Path(f"/proc/{daemon.process.pid}/maps").read_text()
        self.assertIsNone(picture_library.search(maps), maps)
        status, _, err = daemon.stop()
        self.assertEqual(status, 0, err)

        # The loader names every library it opens, dlopen's included.
        result = e2e.run_agent("status", env={"LD_DEBUG": "files"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("libc.so", result.stderr)
        self.assertIsNone(picture_library.search(result.stderr))

    def test_one_sync_reports_and_applies_the_plan(self):
        token = self.enroll()
        self.server.set_plan(PLAN)
        daemon = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat")
        status, out, err = daemon.stop()
        self.assertEqual(status, 0, err)

        routes = [f"{r.method} {r.route}" for r in self.server.requests()
                  if r.route != "/device-enrollment/start"]
        self.assertEqual(routes, ["GET /device-session/enforcement-plan",
                                  "POST /device-session/apps",
                                  "GET /device-session/scan-settings",
                                  "POST /device-session/scan-settings",
                                  "POST /device-session/heartbeat"])
        beat = self.server.requests_to("POST", "/device-session/heartbeat")[0]
        body = beat.json()
        self.assertRegex(body["os_version"], OS_VERSION)
        self.assertEqual(body["app_version"], "1.0.0.1")
        self.assertEqual(body["filter_state"], "active")
        self.assertIn(body["safe_search"], ("off", "active", "stale"))
        self.assertEqual(beat.header("Authorization"), f"Bearer {token}")

        cached = e2e.read_support_file("plan.json")
        self.assertEqual(json.loads(cached), PLAN)
        self.assertNotIn(b" ", cached)
        self.assertEqual(stat.S_IMODE(os.stat(e2e.support_path("plan.json")).st_mode), 0o644)

        hosts = Path("/etc/hosts").read_text()
        self.assertIn("127.0.0.1\tgames.example", hosts)
        self.assertIn("127.0.0.1\tvideos.example", hosts)
        self.assertIn("Running as a daemon, outside any user session.", out)
        self.assertIn("2 site(s) are blocked on this Mac by name.", out)

        # The credential never leaves its store.
        self.assertNotIn(token, out + err)
        for root in ("/Library", "/etc", "/tmp", "/var/tmp"):
            for folder, _, files in os.walk(root):
                for name in files:
                    path = Path(folder, name)
                    if path != SESSION and path.is_file() and not path.is_symlink():
                        self.assertNotIn(token.encode(), path.read_bytes(), str(path))

    def test_a_changed_plan_is_applied_at_the_next_sync(self):
        self.enroll()
        self.server.set_plan(PLAN)
        first = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat")
        first.stop()
        self.server.set_plan({"web": {"blocked_domains": []}})
        second = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat", count=2)
        second.stop()
        self.assertEqual(json.loads(e2e.read_support_file("plan.json")),
                         {"web": {"blocked_domains": []}})
        self.assertNotIn("games.example", Path("/etc/hosts").read_text())

    def test_refusals_by_kind(self):
        forgotten, kept = True, False
        cases = [
            (409, "pending", kept),
            (401, "unauthorized", forgotten),
            (403, "forbidden", forgotten),
            (403, '{"error":"device released"}', forgotten),
            (404, "code expired", forgotten),
            (422, "unprocessable", kept),
            (429, "slow down", kept),
            (500, "oops", kept),
            (200, "<html>garbage</html>", kept),
        ]
        for status, body, outcome in cases:
            with self.subTest(status=status, body=body):
                self.server.reset()
                self.enroll()
                self.server.set_plan(PLAN)
                e2e.write_support_file("plan.json", '{"web":{"blocked_domains":["old.example"]}}')
                self.server.script("GET", "/device-session/enforcement-plan", status=status,
                                   body=body)
                daemon = self.start_daemon()
                self.server.wait_for("GET", "/device-session/enforcement-plan")
                time.sleep(0.5)
                self.assertIsNone(daemon.process.poll(), "the daemon never exits on a refusal")
                code, out, err = daemon.stop()
                self.assertEqual(code, 0, err)
                self.assertEqual(SESSION.exists(), outcome is kept)
                self.assertEqual(e2e.support_path("plan.json").exists(), outcome is kept)
                self.assertEqual(len(self.server.requests_to("POST", "/device-session/heartbeat")), 0)

    def test_without_a_credential_nothing_is_sent_or_changed(self):
        e2e.write_support_file("plan.json", "{}")
        daemon = self.start_daemon()
        time.sleep(1.5)
        code, out, err = daemon.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(e2e.read_support_file("plan.json"), b"{}")

    def test_sigterm_during_a_sync_ends_with_status_zero(self):
        self.enroll()
        self.server.script("GET", "/device-session/enforcement-plan", status=200,
                           json={"plan": {}}, stall=30)
        daemon = self.start_daemon()
        self.server.wait_for("GET", "/device-session/enforcement-plan")
        started = time.monotonic()
        code, _, err = daemon.stop()
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - started, 10)

    def test_unusable_address_stops_run(self):
        e2e.write_support_file("agent.json", '{"apiBase":"http://family.example"}')
        result = e2e.run_agent("run", env={"BRINDLECOVE_API": self.server.base_url})
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(
            "The configured Brindlecove server address cannot be used: "))
        self.assertEqual(self.server.requests(), [])


if __name__ == "__main__":
    unittest.main()
