"""Self-update in the daemon: a Linux build carries no code signature, so the attempt that
follows each sync stops before it asks the family server for software."""

import time
import unittest
from pathlib import Path

import e2e

SESSION = Path("/var/lib/brindlecove-test/session")
UPDATES = e2e.SUPPORT_DIR / "updates"
OFFER = {"status": "update_available", "latest_version": "99.0",
         "download_url": "https://downloads.brindlecove.app/Brindlecove-99.0.pkg",
         "download_sha256": "0" * 64}
# Time the update task gets after the sync to do whatever it would do.
ATTEMPT_GRACE = 2


class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        e2e.forget_agent_files(SESSION)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        self.server.script("GET", "/device-session/software", json=OFFER)

    def sync_once(self, *configure_args):
        configured = e2e.run_agent("configure", "--api", self.server.base_url, *configure_args)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        e2e.enroll(self.server, SESSION)
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        self.server.wait_for("POST", "/device-session/heartbeat")
        time.sleep(ATTEMPT_GRACE)
        status, out, err = daemon.stop()
        self.assertEqual(status, 0, err)
        return out

    def assert_no_update_attempted(self, out):
        self.assertEqual(self.server.requests_to("GET", "/device-session/software"), [])
        self.assertNotIn("update", out)
        self.assertFalse(UPDATES.exists())

    def test_an_unsigned_build_never_asks_for_software(self):
        self.assert_no_update_attempted(self.sync_once())

    def test_auto_update_off_never_asks_for_software(self):
        self.assert_no_update_attempted(self.sync_once("--auto-update", "off"))


if __name__ == "__main__":
    unittest.main()
