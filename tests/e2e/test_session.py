"""App rules end to end: the daemon (`run`, as root) serving the per-user agent (`session`,
as an unprivileged user on a private X server) over the session socket."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

import e2e

SESSION = Path("/var/lib/brindlecove-test/session")
SOCKET = e2e.SUPPORT_DIR / "session.sock"
X_CLIENT = os.environ.get("BRINDLECOVE_X_TEST_CLIENT", "")
RAW_PEER = os.environ.get("BRINDLECOVE_RAW_SESSION_PEER", "")
HOSTS = Path("/etc/hosts")
BEGIN = "# >>> Brindlecove \u2014 managed block. Do not edit by hand. >>>"
GAME = "org.example.Game"
BLOCKING = {"app_rules": [{"package_name": GAME, "action": "block"}]}
REFUSED = "Game is not allowed on this computer. Your family set that."
NO_DAEMON = ("No Brindlecove daemon is listening on " + str(SOCKET) +
             ", or the socket there is not root's. Nothing is being enforced in this session.")
COVERED = ("A desktop helper is connected; application rules and screen time are being "
           "applied for: nobody")
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
NO_WINDOW_SERVER = (
    "`session` has to run inside a logged-in person's session. There is no window server\n"
    "here, so nothing could be seen and nothing could be closed.\n"
    "\n"
    "launchd starts this as a LaunchAgent (com.brindlecove.session). If you are running it\n"
    "by hand, run it from a Terminal on the Mac's own screen rather than over ssh.\n")


def large_plan(marker, blocked):
    """A plan of about 1 MB: the game blocked, the sites in `blocked` too, and thousands of
    allowed applications named after `marker`."""
    rules = [{"package_name": GAME, "action": "block"}]
    rules += [{"package_name": f"org.example.{marker}.allowed{n:05d}", "action": "allow"}
              for n in range(16000)]
    return {"default_app_action": "allow", "app_rules": rules,
            "web": {"enabled": True, "blocked_domains": blocked}}


class Running:
    """A process in the background whose output lines are collected as they come."""

    def __init__(self, command, env, stdin=None):
        self.process = subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        self.out, self.err = [], []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._collect, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.process.stdout, self.out),
                                               (self.process.stderr, self.err))]
        for reader in self._readers:
            reader.start()

    def _collect(self, stream, lines):
        for line in stream:
            with self._changed:
                lines.append((time.monotonic(), line.rstrip("\n")))
                self._changed.notify_all()

    def wait_for(self, lines, text, count=1, timeout=60):
        """Waits until `text` was printed `count` times on `lines` (self.out or self.err)."""
        with self._changed:
            if not self._changed.wait_for(
                    lambda: sum(line == text for _, line in lines) >= count, timeout):
                raise TimeoutError(f"{text!r} was not printed {count} time(s)")

    def said(self, lines, text, since=0.0):
        with self._changed:
            return [at for at, line in lines if line == text and at >= since]

    def stop(self):
        """SIGTERM once the process handles it; the exit status once it has ended."""
        e2e.wait_until(
            lambda: self.process.poll() is not None or e2e.blocks_sigterm(self.process.pid),
            "the process never got ready for SIGTERM")
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.close()
        return self.process.returncode

    def close(self):
        """Kills the process if it still runs, and lets go of its output."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()

    def resident_kib(self):
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0


class RawPeer(Running):
    """A trusted session peer that reads its socket only when told: the agent's own executable
    with tests/unit/support/RawSessionPeer.cpp preloaded."""

    def __init__(self, library):
        command = [*AS_NOBODY, "/usr/bin/env", f"LD_PRELOAD={library}",
                   f"BRINDLECOVE_RAW_PEER={SOCKET}",
                   # The library comes before a sanitizer build's runtime, which is harmless here.
                   "ASAN_OPTIONS=verify_asan_link_order=0", e2e.AGENT]
        super().__init__(command, {"PATH": "/usr/bin:/bin"}, stdin=subprocess.PIPE)
        self.wait_for(self.out, "served", timeout=20)

    def frame(self, timeout=30):
        """Reads the next frame: its JSON, or None when the connection has ended."""
        count = len(self.out)
        self.process.stdin.write("frame\n")
        self.process.stdin.flush()
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.out) > count, timeout):
                raise TimeoutError("the peer read no frame")
            line = self.out[count][1]
        return None if line == "end" else json.loads(line)

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()
        super().close()


def plan_frame(frame):
    """A plan frame as read back, with the plan document decoded from its text."""
    frame = dict(frame)
    if "plan" in frame:
        frame["plan"] = json.loads(frame["plan"])
    return frame


def armed(plan):
    return {"type": "plan", "armed": True, "plan": plan}


UNARMED = {"type": "plan", "armed": False}


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        e2e.require_sandbox()
        if not X_CLIENT or not Path("/usr/bin/Xvfb").exists():
            raise unittest.SkipTest("needs Xvfb and the X test client")
        # Open to every local user: the agent runs as nobody.
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["/usr/bin/Xvfb", "-displayfd", str(write), "-ac", "-noreset", "-nolisten", "tcp",
             "-screen", "0", "320x240x24"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 1)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        cls.display = ":" + number.decode().strip()
        applications = Path("/usr/share/applications")
        applications.mkdir(parents=True, exist_ok=True)
        (applications / f"{GAME}.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Game\n")
        # The game's window, in front.
        cls.window = subprocess.Popen([X_CLIENT, "--gtk-id", GAME, "--front"],
                                      env={**os.environ, "DISPLAY": cls.display},
                                      stdout=subprocess.PIPE)
        cls.window.stdout.readline()

    @classmethod
    def tearDownClass(cls):
        for process in (cls.window, cls.xvfb):
            process.kill()
            process.wait()
        cls.window.stdout.close()

    def setUp(self):
        e2e.forget_agent_files(SESSION)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        configured = e2e.run_agent("configure", "--api", self.server.base_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        e2e.enroll(self.server, SESSION)

    def start(self, command, env):
        running = Running(command, env)
        self.addCleanup(running.close)
        return running

    def start_daemon(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        daemon = self.start([e2e.AGENT, "run"], {**env, "BRINDLECOVE_SESSION_PATH": str(SESSION)})
        e2e.wait_until(SOCKET.is_socket, "the daemon never opened its socket", seconds=20)
        return daemon

    def start_agent(self, program=e2e.AGENT, as_nobody=True):
        env = {"DISPLAY": self.display, "PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
        return self.start([*(AS_NOBODY if as_nobody else []), program, "session"], env)

    def raw_peer(self):
        if not RAW_PEER:
            self.skipTest("needs the raw session peer library")
        # Somewhere the agent's user can read it.
        library = Path("/tmp/bc-raw-session-peer.so")
        if not library.exists():
            shutil.copyfile(RAW_PEER, library)
            library.chmod(0o755)
        peer = RawPeer(library)
        self.addCleanup(peer.close)
        return peer

    def timed_sync(self, plan, blocked, start_peers):
        """Starts the daemon, whose first sync fetches `plan` (held back a few seconds so that
        `start_peers` can connect first); the seconds from the plan's answer until /etc/hosts
        names `blocked` and until the heartbeat arrives, and the daemon."""
        held = 6
        route = "/device-session/enforcement-plan"
        self.server.script("GET", route, json={"plan": plan, "policy_version": 2}, delay=held,
                           times=1)
        fetches = len(self.server.requests_to("GET", route))
        beats = len(self.server.requests_to("POST", "/device-session/heartbeat"))
        fetched = []

        def note_the_fetch():
            self.server.wait_for("GET", route, count=fetches + 1, timeout=60)
            fetched.append(time.monotonic())

        waiter = threading.Thread(target=note_the_fetch)
        waiter.start()
        daemon = self.start_daemon()
        peers = start_peers()
        waiter.join()
        self.assertTrue(fetched, "the daemon did not fetch the plan")
        answered = fetched[0] + held
        self.assertLess(time.monotonic(), answered, "the peers connected too late")
        hosts_at = beat_at = None
        deadline = answered + 240
        while hosts_at is None or beat_at is None:
            now = time.monotonic()
            self.assertLess(now, deadline, "the sync did not end")
            if hosts_at is None and blocked in HOSTS.read_text(errors="replace"):
                hosts_at = now
            if beat_at is None and len(
                    self.server.requests_to("POST", "/device-session/heartbeat")) > beats:
                beat_at = now
            time.sleep(0.02)
        return hosts_at - answered, beat_at - answered, daemon, peers

    def test_the_agent_waits_for_the_daemon_then_reports_and_refuses_the_game(self):
        agent = self.start_agent()
        agent.wait_for(agent.err, NO_DAEMON, timeout=10)
        first_try = agent.said(agent.err, NO_DAEMON)[0]

        # The daemon starts 10 seconds into the agent's 15-second wait, and its first sync is
        # held back (within the request timeout) until the agent has connected and reported,
        # so that the agent's applications reach the server.
        time.sleep(max(0.0, first_try + 10 - time.monotonic()))
        self.server.script("GET", "/device-session/enforcement-plan",
                           json={"plan": BLOCKING, "policy_version": 2}, delay=12, times=1)
        daemon = self.start_daemon()
        started = time.monotonic()
        agent.wait_for(agent.out, REFUSED, count=2, timeout=60)
        ticks = agent.said(agent.out, REFUSED)
        self.assertGreaterEqual(ticks[1] - ticks[0], 4.5)
        apps = self.server.wait_for("POST", "/device-session/apps")[0].json()["apps"]
        self.assertIn({"package_name": GAME, "label": "Game"}, apps)

        daemon.wait_for(daemon.out, COVERED, timeout=started + 70 - time.monotonic())
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(daemon.stop(), 0, daemon.err)
        self.assertFalse(SOCKET.exists())
        self.assertEqual(daemon.err, [])

    def test_a_released_device_sends_the_unarmed_plan_and_the_sentences_stop(self):
        self.server.set_plan(BLOCKING)
        first = self.start_daemon()
        agent = self.start_agent()
        agent.wait_for(agent.out, REFUSED, timeout=30)
        self.assertEqual(first.stop(), 0)

        # Without a daemon the last plan stays in force.
        agent.wait_for(agent.out, REFUSED, count=len(agent.out) + 1, timeout=15)
        self.server.release()
        second = self.start_daemon()
        self.server.wait_for("GET", "/device-session/enforcement-plan", count=2)
        # The agent notices the lost daemon within 30 seconds and connects again.
        time.sleep(36)
        quiet_since = time.monotonic()
        time.sleep(11)
        self.assertEqual(agent.said(agent.out, REFUSED, since=quiet_since), [])
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(second.stop(), 0)

    def test_untrusted_agents_get_nothing_while_trusted_ones_are_served(self):
        self.server.set_plan(BLOCKING)
        daemon = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat")
        copy = Path("/usr/local/bin/brindlecove-agent-copy")
        shutil.copy2(e2e.AGENT, copy)
        untrusted = [self.start_agent(as_nobody=False), self.start_agent(program=str(copy))]
        trusted = self.start_agent()
        trusted.wait_for(trusted.out, REFUSED, count=3, timeout=30)
        for agent in untrusted:
            self.assertEqual(agent.out, [])
            self.assertEqual(agent.err, [], "they connected, so they say nothing")

        # An executable its group may change is no longer trusted, even at its own path.
        mode = os.stat(e2e.AGENT).st_mode
        os.chmod(e2e.AGENT, stat.S_IMODE(mode) | stat.S_IWGRP)
        try:
            late = self.start_agent()
            time.sleep(8)
            self.assertEqual(late.out, [])
        finally:
            os.chmod(e2e.AGENT, stat.S_IMODE(mode))
        count = len(trusted.said(trusted.out, REFUSED))
        trusted.wait_for(trusted.out, REFUSED, count=count + 1, timeout=15)
        self.assertEqual(daemon.stop(), 0)

    def test_hostile_peers_leave_the_daemon_serving_in_bounded_memory(self):
        self.server.set_plan(BLOCKING)
        daemon = self.start_daemon()
        agent = self.start_agent()
        agent.wait_for(agent.out, REFUSED, timeout=30)
        before = daemon.resident_kib()
        script = (
            "import socket, sys, time\n"
            "def peer():\n"
            "    s = socket.socket(socket.AF_UNIX)\n"
            "    s.connect(sys.argv[1])\n"
            "    return s\n"
            "quiet = peer()\n"
            "for payload in (b'garbage\\n{]\\n\\n', b'x' * (1 << 20)):\n"
            "    s = peer()\n"
            "    try:\n"
            "        s.sendall(payload)\n"
            "    except OSError:\n"
            "        pass\n"
            "rapid = [peer() for _ in range(20)]\n"
            "time.sleep(2)\n")
        for prefix in ([], AS_NOBODY):
            hostile = subprocess.run([*prefix, "/usr/bin/python3", "-c", script, str(SOCKET)],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(hostile.returncode, 0, hostile.stderr)
        self.assertIsNone(daemon.process.poll())
        self.assertLess(daemon.resident_kib() - before, 8 * 1024)
        count = len(agent.said(agent.out, REFUSED))
        agent.wait_for(agent.out, REFUSED, count=count + 2, timeout=20)
        self.assertEqual(daemon.stop(), 0)

    def test_agents_that_never_read_hold_up_neither_the_hosts_file_nor_the_heartbeat(self):
        alone = self.timed_sync(large_plan("alone", ["alone.example"]), "alone.example",
                                lambda: [])
        self.assertEqual(alone[2].stop(), 0)

        # Two trusted peers that connect and never read, and an agent that reads.
        plan = large_plan("stalled", ["stalled.example"])
        stalled = self.timed_sync(plan, "stalled.example",
                                  lambda: [self.raw_peer(), self.raw_peer(), self.start_agent()])
        print(f"\nA sync with a plan of about 1 MB, from its answer to /etc/hosts and to the "
              f"heartbeat: {alone[0]:.2f} s and {alone[1]:.2f} s without peers, "
              f"{stalled[0]:.2f} s and {stalled[1]:.2f} s with two that never read",
              file=sys.stderr)
        # Not slower by whole send timeouts of 30 seconds.
        self.assertLess(stalled[0], 10)
        self.assertLess(stalled[1], 10)

        # A peer that comes to read finds the plan still on its way; the agent that reads
        # applies it.
        daemon, (first, _, reading) = stalled[2], stalled[3]
        self.assertEqual(first.frame(), UNARMED)
        self.assertEqual(plan_frame(first.frame()), armed(plan))
        reading.wait_for(reading.out, REFUSED, timeout=30)
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(daemon.err, [])

    def test_a_slow_reader_gets_the_newest_plan_rather_than_a_backlog(self):
        first = large_plan("first", ["first.example"])
        self.server.set_plan(first)
        daemon = self.start_daemon()
        self.server.wait_for("GET", "/device-session/enforcement-plan")
        # The next sync starts within five seconds after 300 seconds from this one.
        first_sync = time.monotonic()
        self.server.wait_for("POST", "/device-session/heartbeat")

        # In the next sync the plan changes, then the device is released while the sync goes
        # on: two plans published one right after the other.
        self.server.set_plan(large_plan("second", ["second.example"]))
        self.server.script("POST", "/device-session/apps", status=403,
                           json={"error": "device released"}, times=1)
        # A peer that connects shortly before and does not read yet: the frame of the first
        # plan is still on its way to it while both changes come.
        time.sleep(max(0.0, first_sync + 288 - time.monotonic()))
        slow = self.raw_peer()
        self.server.wait_for("POST", "/device-session/apps", count=2, timeout=60)
        e2e.wait_until(lambda: BEGIN not in HOSTS.read_text(errors="replace"),
                       "the release did not reach /etc/hosts")

        self.assertEqual(plan_frame(slow.frame()), armed(first))
        self.assertEqual(slow.frame(), UNARMED)
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(slow.frame(), None)

    def test_session_without_a_display_refuses(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        result = subprocess.run([*AS_NOBODY, e2e.AGENT, "session"], env=env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, NO_WINDOW_SERVER)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
