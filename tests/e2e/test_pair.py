"""Pairing: `pair` against the local family server, the claim code as text and as a QR code
that a phone could scan, and the credential left for the daemon."""

import base64
import json
import os
import pty
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

import e2e

KEYCHAIN = Path("/Library/Keychains/System.keychain")
PLAN = {"default_app_action": "allow", "web": {"blocked_domains": ["games.example"]}}
INSTALLATION_ID = "0F5C7A1E-2B6D-4E8F-9A3C-5D7E1B2C4F60"
ESCAPE = "\x1b"
ON_WHITE = "\x1b[30;107m"
RESET = "\x1b[0m"
SCAN_HINT = "In the Brindlecove app: menu > \"Devices\" > \"Add a device\""
TAIL = (
    "\n"
    "This Mac is not protected until somebody does. The Brindlecove service\n"
    "notices within five minutes; check with:\n"
    "\n"
    "    sudo /usr/local/libexec/brindlecove/brindlecove-agent status\n"
)
FAILURE_ADVICE = ("Check that this Mac is online and that you ran "
                  "sudo /usr/local/libexec/brindlecove/brindlecove-agent pair, then try again.\n")

# Each half-block character is one module above another: True is dark.
HALF_BLOCKS = {"\u2588": (True, True), "\u2580": (True, False),
               "\u2584": (False, True), " ": (False, False)}


def qr_block(output):
    """The QR lines of `pair`'s output: those between the two empty lines after the hint."""
    lines = output.split("\n")
    start = lines.index("", next(i for i, l in enumerate(lines) if l.startswith(SCAN_HINT))) + 1
    end = lines.index("", start)
    return lines[start:end]


def modules(qr_lines):
    """The module rows the half-block lines draw, indent and colour sequences taken off."""
    rows = []
    for line in qr_lines:
        text = line.removeprefix("    ").replace(ON_WHITE, "").replace(RESET, "")
        pairs = [HALF_BLOCKS[c] for c in text]
        rows.append([upper for upper, _ in pairs])
        rows.append([lower for _, lower in pairs])
    return rows


def decode_qr(rows, folder):
    """What zbarimg reads from the modules drawn as a picture, 8 pixels a module."""
    scale = 8
    height, width = len(rows) * scale, len(rows[0]) * scale
    pixels = bytearray()
    for row in rows:
        line = b"".join(b"\x00" * scale if dark else b"\xff" * scale for dark in row)
        pixels += line * scale
    picture = Path(folder) / "qr.pgm"
    picture.write_bytes(b"P5\n%d %d\n255\n" % (width, height) + bytes(pixels))
    result = subprocess.run(["zbarimg", "--quiet", "--raw", str(picture)],
                            capture_output=True, timeout=60)
    return result.stdout.decode().removesuffix("\n")


def stored_credential():
    items = json.loads(KEYCHAIN.read_bytes())["items"]
    return [base64.b64decode(i["data"]).decode() for i in items
            if i["service"] == "app.brindlecove.agent" and i["account"] == "device-session-token"]


def claim_code(output):
    """The code printed as text: the indented line after "type this code:"."""
    lines = output.split("\n")
    at = next(i for i, l in enumerate(lines) if l.endswith("type this code:"))
    return lines[at + 2].removeprefix("    ")


def run_in_terminal(*args):
    """Runs the agent with its standard output on a pseudo-terminal; what it printed there
    and on standard error."""
    controller, terminal = pty.openpty()
    try:
        with subprocess.Popen([e2e.AGENT, *args], stdout=terminal,
                              stderr=subprocess.PIPE) as process:
            os.close(terminal)
            terminal = None
            output = bytearray()
            while True:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # EIO: the agent closed its end
                    break
                if not chunk:
                    break
                output += chunk
            errors = process.stderr.read()
            process.wait(timeout=60)
        return process.returncode, output.decode().replace("\r\n", "\n"), errors.decode()
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)


class PairTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        for path in (e2e.support_path("agent.json"), e2e.support_path("plan.json"), KEYCHAIN):
            if path.exists():
                path.unlink()
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def configure(self, installation_id=INSTALLATION_ID):
        settings = {"apiBase": self.server.base_url}
        if installation_id:
            settings["installationId"] = installation_id
        e2e.write_support_file("agent.json", json.dumps(settings))

    def enrollment(self):
        (start,) = self.server.requests_to("POST", "/device-enrollment/start")
        return start.json()

    def test_pair_shows_a_code_a_phone_can_scan_and_stores_the_credential(self):
        self.configure()
        result = e2e.run_agent("pair")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        (enrollment,) = self.server.enrollments()
        code = enrollment.claim_token

        # Written to a pipe: no colour, the hint, the QR block, then the code as text.
        self.assertNotIn(ESCAPE, result.stdout)
        self.assertTrue(result.stdout.startswith(SCAN_HINT))
        self.assertTrue(result.stdout.endswith(
            "\nOr tap \"Enter the code manually\" there and type this code:\n\n"
            f"    {code}\n" + TAIL))
        rows = modules(qr_block(result.stdout))
        self.assertEqual(decode_qr(rows, self.folder), json.dumps(
            {"v": 1, "t": code}, separators=(",", ":")))

        body = self.enrollment()
        self.assertEqual(body["platform"], "macos")
        self.assertEqual(body["installation_id"], INSTALLATION_ID)
        self.assertEqual(body["display_name"], enrollment.display_name)
        self.assertTrue(body["display_name"])

        # The credential waits for the daemon in the System keychain, readable by root alone.
        self.assertEqual(stored_credential(), [enrollment.session_token])
        self.assertEqual(stat.S_IMODE(KEYCHAIN.stat().st_mode), 0o600)
        self.assertEqual(KEYCHAIN.stat().st_uid, 0)

    def test_the_daemon_is_pending_until_a_parent_enters_the_code(self):
        Path("/etc/hosts").write_text("127.0.0.1 localhost\n")
        self.configure()
        self.server.set_plan(PLAN)
        paired = e2e.run_agent("pair")
        self.assertEqual(paired.returncode, 0, paired.stderr)
        code = claim_code(paired.stdout)
        (enrollment,) = self.server.enrollments()
        self.assertEqual(code, enrollment.claim_token)

        # The daemon finds the credential that pair stored and is told to wait.
        daemon = self.start_daemon()
        self.server.wait_for("GET", "/device-session/enforcement-plan")
        status, _, err = daemon.stop()
        self.assertEqual(status, 0, err)
        (fetch,) = self.server.requests()[1:]
        self.assertEqual(fetch.header("Authorization"), f"Bearer {enrollment.session_token}")
        self.assertIsNone(e2e.read_support_file("plan.json"))
        self.assertEqual(Path("/etc/hosts").read_text(), "127.0.0.1 localhost\n")

        # A parent enters the code in the phone app. The daemon's next sync, here the first
        # of a new daemon rather than one five minutes later, gets the plan and applies it.
        self.assertTrue(self.server.claim(code))
        daemon = self.start_daemon()
        self.server.wait_for("POST", "/device-session/heartbeat")
        status, out, err = daemon.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(e2e.read_support_file("plan.json")), PLAN)
        self.assertIn("127.0.0.1\tgames.example", Path("/etc/hosts").read_text())
        self.assertIn("1 site(s) are blocked on this Mac by name.", out)

    def start_daemon(self):
        daemon = e2e.Daemon({})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        return daemon

    def test_a_terminal_gets_the_code_in_black_on_white(self):
        self.configure()
        status, output, errors = run_in_terminal("pair")
        self.assertEqual((status, errors), (0, ""))
        block = qr_block(output)
        self.assertTrue(block)
        for line in block:
            self.assertTrue(line.startswith("    " + ON_WHITE) and line.endswith(RESET), line)
        (enrollment,) = self.server.enrollments()
        self.assertEqual(decode_qr(modules(block), self.folder),
                         '{"v":1,"t":"%s"}' % enrollment.claim_token)

    def test_a_new_installation_id_is_kept_in_agent_json(self):
        self.configure(installation_id=None)
        result = e2e.run_agent("pair")
        self.assertEqual(result.returncode, 0, result.stderr)
        stored = json.loads(e2e.read_support_file("agent.json"))
        self.assertRegex(stored["installationId"], r"^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
        self.assertEqual(self.enrollment()["installation_id"], stored["installationId"])
        self.assertEqual(stored["apiBase"], self.server.base_url)

    def test_a_code_too_long_for_any_qr_code_is_shown_as_text_alone(self):
        self.configure()
        code = "K" * 3000
        self.server.script("POST", "/device-enrollment/start", times=1,
                           json={"claim_token": code, "session_token": "s-1"})
        result = e2e.run_agent("pair")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         "In the Brindlecove app: menu > \"Devices\" > \"Add a device\" > under "
                         "\"Whose phone is it?\" tap the child > \"Enter the code manually\".\n"
                         f"Then type this code:\n\n    {code}\n" + TAIL)
        self.assertEqual(stored_credential(), ["s-1"])

    def test_pairing_again_replaces_the_credential(self):
        self.configure()
        for _ in range(2):
            self.assertEqual(e2e.run_agent("pair").returncode, 0)
        first, second = self.server.enrollments()
        self.assertNotEqual(first.session_token, second.session_token)
        self.assertEqual(stored_credential(), [second.session_token])

    def test_failures_are_reported_with_status_zero(self):
        self.configure()
        cases = [
            (dict(status=503, body="down for maintenance"),
             "transient (HTTP 503): down for maintenance"),
            (dict(json={"claim_token": "K7Q2M9XD", "session_token": "a\r\nX-Other: 1"}),
             "transient: the server's answer could not be read: "
             "the session token holds control characters"),
        ]
        for answer, reason in cases:
            with self.subTest(reason=reason):
                self.server.script("POST", "/device-enrollment/start", times=1, **answer)
                result = e2e.run_agent("pair")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"pairing failed: {reason}\n{FAILURE_ADVICE}")
                self.assertFalse(KEYCHAIN.exists())

    def assert_pair_without_root_is_refused(self):
        """`pair` as an unprivileged user: the keychain's write-permission refusal, status 0."""
        result = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", e2e.AGENT, "pair"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "pairing failed: the credential could not be stored in the keychain: "
                         f"Write permissions error. (-61)\n{FAILURE_ADVICE}")

    def test_without_root_the_keychain_refuses_and_says_why(self):
        self.configure()
        self.assert_pair_without_root_is_refused()
        # The enrollment was made on the server, but its credential is lost.
        self.assertEqual(len(self.server.enrollments()), 1)
        self.assertFalse(KEYCHAIN.exists())

    def test_malformed_enrollment_answers_store_and_print_nothing_raw(self):
        self.configure()
        unreadable = "transient: the server's answer could not be read: "
        cases = [
            ({"claim_token": "K7Q2M9XD", "session_token": ""}, "the session token is empty"),
            ({"claim_token": "", "session_token": "s-1"}, "the claim code is empty"),
            ({"claim_token": "\x1b]0;owned\x07K7Q2", "session_token": "s-1"},
             "the claim code holds control characters"),
            ({"claim_token": "\x1b[2JK7Q2", "session_token": "s-1"},
             "the claim code holds control characters"),
            ({"claim_token": "K7Q2\x7f", "session_token": "s-1"},
             "the claim code holds control characters"),
            ({"claim_token": "K7Q2\x9b2J", "session_token": "s-1"},
             "the claim code holds control characters"),
        ]
        for answer, reason in cases:
            with self.subTest(answer=answer):
                self.server.script("POST", "/device-enrollment/start", times=1, json=answer)
                status, output, errors = run_in_terminal("pair")
                self.assertEqual(status, 0)
                self.assertEqual(output, "")
                self.assertEqual(errors, f"pairing failed: {unreadable}{reason}\n{FAILURE_ADVICE}")
                self.assertFalse(KEYCHAIN.exists())

        # A refusal's own words reach the terminal as text, not as commands to it.
        self.server.script("POST", "/device-enrollment/start", times=1, status=503,
                           body="\x1b]0;owned\x07down\x1b[2J")
        status, output, errors = run_in_terminal("pair")
        self.assertEqual((status, output), (0, ""))
        self.assertEqual(errors, "pairing failed: transient (HTTP 503): "
                                 f"\\u001B]0;owned\\u0007down\\u001B[2J\n{FAILURE_ADVICE}")

    def test_without_root_an_existing_keychain_refuses_with_the_write_permission_status(self):
        self.configure()
        self.assertEqual(e2e.run_agent("pair").returncode, 0)
        (first,) = self.server.enrollments()
        self.assert_pair_without_root_is_refused()
        # Root's credential is still the one the daemon finds.
        self.assertEqual(stored_credential(), [first.session_token])

    def test_an_unusable_server_address_sends_nothing(self):
        e2e.write_support_file("agent.json", '{"apiBase":"http://family.example"}')
        result = e2e.run_agent("pair")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(
            "The configured Brindlecove server address cannot be used"))
        self.assertEqual(self.server.requests(), [])


if __name__ == "__main__":
    unittest.main()
