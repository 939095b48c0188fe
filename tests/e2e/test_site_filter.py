"""Site filtering by the root daemon: the managed block of the real /etc/hosts as the real
system resolver reads it, the SafeSearch pins looked up over DNS-over-HTTPS from the local
resolver standing in for the built-in one (dns.google, on 127.0.0.1:443 by a hosts line),
and `unfilter`."""

import json
import os
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

import e2e
from doh_server import DohServer

SESSION = Path("/var/lib/brindlecove-test/session")
HOSTS = Path("/etc/hosts")
BEGIN = "# >>> Brindlecove \u2014 managed block. Do not edit by hand. >>>"
# The administrator's own lines, among them the one that sends the built-in DNS-over-HTTPS
# endpoint's host to the local resolver.
ADMIN = ("127.0.0.1\tlocalhost\n"
         "::1\tlocalhost ip6-localhost ip6-loopback\n"
         "# the administrator's own: kept as they are\n"
         "127.0.0.1\tdns.google\n"
         "192.168.1.20  nas.lan nas\t\n")
PLAN = {"default_app_action": "allow",
        "web": {"enabled": True, "blocked_domains": ["games.example", "Videos.Example"],
                "safe_search": True, "youtube_restriction": "strict"}}
ANSWERS = {
    "forcesafesearch.google.com": ["216.239.38.120"],
    "strict.bing.com": ["204.79.197.220"],
    "safe.duckduckgo.com": ["52.142.124.215", "52.142.124.216"],
    "restrict.youtube.com": ["216.239.38.120"],
}


def addresses(name, database="ahosts"):
    """The addresses the system resolver gives for name."""
    result = subprocess.run(["getent", database, name], capture_output=True, text=True, timeout=30)
    return {line.split()[0] for line in result.stdout.splitlines()}


class SiteFilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        e2e.require_sandbox()
        cls.folder = tempfile.TemporaryDirectory()
        cls.ca = e2e.make_test_ca(cls.folder.name, names=["dns.google"])
        e2e.trust_test_ca(cls.ca.ca_file)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        for path in (e2e.support_path("agent.json"), e2e.support_path("plan.json"),
                     e2e.support_path("safe-search-pins.json"), SESSION):
            path.unlink(missing_ok=True)
        HOSTS.write_text(ADMIN)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        self.doh = DohServer(tls=self.ca, port=443).start()
        self.addCleanup(self.doh.stop)
        for name, answer in ANSWERS.items():
            self.doh.script(name, addresses=answer)
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        e2e.enroll(self.server, SESSION)
        self.server.set_plan(PLAN)

    def sync_once(self, heartbeats):
        """Starts the daemon, whose first sync comes at once, and stops it after the sync's
        heartbeat (the heartbeats-th one the server saw); that heartbeat's body."""
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        beats = self.server.wait_for("POST", "/device-session/heartbeat", count=heartbeats)
        status, _, err = daemon.stop()
        self.assertEqual(status, 0, err)
        return beats[heartbeats - 1].json()

    def assert_filtered(self):
        hosts = HOSTS.read_text()
        self.assertTrue(hosts.startswith(ADMIN + BEGIN + "\n"), hosts)
        for name in ("games.example", "videos.example"):
            self.assertEqual(addresses(name), {"127.0.0.1", "::1"}, name)
        self.assertEqual(addresses("www.youtube.com", "hosts"), {"216.239.38.120"})
        self.assertEqual(addresses("www.google.com", "hosts"), {"216.239.38.120"})
        self.assertEqual(addresses("bing.com", "hosts"), {"204.79.197.220"})
        self.assertEqual(addresses("duckduckgo.com", "ahosts"), set(ANSWERS["safe.duckduckgo.com"]))

    def test_blocks_and_pins_stay_from_the_cache_and_go_with_a_release(self):
        self.assertEqual(self.sync_once(1)["safe_search"], "active")
        self.assertEqual([r.query for r in self.doh.requests()],
                         [f"name={name}&type=A" for name in ANSWERS])
        self.assert_filtered()
        cache = e2e.support_path("safe-search-pins.json")
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o600)
        self.assertEqual(json.loads(cache.read_bytes()),
                         {name: sorted(answer) for name, answer in ANSWERS.items()})

        # The resolver is gone: the next sync keeps the pins it remembered.
        self.doh.stop()
        self.assertEqual(self.sync_once(2)["safe_search"], "stale")
        self.assert_filtered()

        # A released device drops its plan, and the block with it.
        self.server.release()
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        e2e.wait_until(lambda: HOSTS.read_text() == ADMIN, "the block stayed after the release")
        status, _, err = daemon.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(addresses("games.example"), set())
        self.assertEqual(addresses("www.youtube.com", "hosts"), set())

    def test_unfilter_leaves_only_the_administrators_lines(self):
        self.sync_once(1)
        self.assert_filtered()
        result = e2e.run_agent("unfilter")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Removed 2 blocked site(s) from /etc/hosts.\n", ""))
        self.assertEqual(HOSTS.read_text(), ADMIN)
        self.assertEqual(addresses("games.example"), set())
        again = e2e.run_agent("unfilter")
        self.assertEqual((again.returncode, again.stdout),
                         (0, "Removed 0 blocked site(s) from /etc/hosts.\n"))
        self.assertEqual(HOSTS.read_text(), ADMIN)

    def test_a_linked_hosts_file_keeps_its_link(self):
        # As on a system where /etc/hosts names a file elsewhere: the block goes into the
        # file it names, and the link stays.
        target = Path("/etc/private-etc/hosts")
        target.parent.mkdir(exist_ok=True)
        target.write_text(ADMIN)
        os.chmod(target, 0o640)
        os.chown(target, 0, 4)
        HOSTS.unlink()
        HOSTS.symlink_to("private-etc/hosts")

        def restore():
            HOSTS.unlink(missing_ok=True)
            HOSTS.write_text(ADMIN)
        self.addCleanup(restore)

        self.sync_once(1)
        self.assertTrue(HOSTS.is_symlink())
        self.assertEqual(os.readlink(HOSTS), "private-etc/hosts")
        self.assert_filtered()
        self.assertTrue(target.read_text().startswith(ADMIN + BEGIN + "\n"))
        info = os.stat(target)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o640, 0, 4))
        self.assertEqual(sorted(os.listdir(target.parent)), ["hosts"])

        result = e2e.run_agent("unfilter")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Removed 2 blocked site(s) from /etc/hosts.\n", ""))
        self.assertTrue(HOSTS.is_symlink())
        self.assertEqual(target.read_text(), ADMIN)
        self.assertEqual(sorted(os.listdir(target.parent)), ["hosts"])

    def test_unfilter_leaves_a_hosts_file_that_is_not_utf8(self):
        latin1 = ADMIN.encode() + BEGIN.encode() + b"\n127.0.0.1\tcaf\xe9.example\n"
        HOSTS.write_bytes(latin1)
        result = e2e.run_agent("unfilter")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "/etc/hosts is not UTF-8 text, so it was left as it is.\n"))
        self.assertEqual(HOSTS.read_bytes(), latin1)


if __name__ == "__main__":
    unittest.main()
