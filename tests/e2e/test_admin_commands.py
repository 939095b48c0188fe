"""The administrator's one-shot commands as an administrator runs them: configure's whole
answer, status, folders, model, install-model, remove-model and forget."""

import json
import os
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

import e2e
import onnx_model

SESSION = Path("/var/lib/brindlecove-test/session")
SOCKET = e2e.support_path("session.sock")
MODEL_DIR = e2e.support_path("image-model")
EXTENSION_A = "a" * 32
EXTENSION_B = "b" * 32
MANIFEST_PATHS = [Path("/etc/opt/chrome/native-messaging-hosts/com.brindlecove.visual_filter.json"),
                  Path("/etc/opt/edge/native-messaging-hosts/com.brindlecove.visual_filter.json")]
NO_MODEL = ("No picture-checking model is installed on this computer, so nothing is being "
            "checked. This is not the same as having found nothing.")
PAIR = "sudo /usr/local/libexec/brindlecove/brindlecove-agent pair"
FOLDERS_CLOSING = ("\nThere is no option that checks the whole disk, and none that checks "
                   "another person.\n")
NOTHING_TO_INSTALL = (
    "This build lists no picture-checking model to install.\n"
    "\n"
    "A Core ML artifact has to be converted from the reviewed model and its digest pinned\n"
    "in ImageModelProvisioning.catalogue first. Nothing here will fetch a model from an\n"
    "address somebody typed.\n")
AVAILABLE_NONE = (
    "Available:  none in this build.\n"
    "            A Core ML artifact has to be converted and its digest pinned first;\n"
    "            brindlecove-convert-model does the first half.\n")
FORGET = (
    "This Mac has stopped enforcing and its stored credential is cleared.\n"
    "Nothing is checking any pictures, and what it had already looked at is forgotten.\n"
    "It is still linked as far as the family's account is concerned. A parent removes it in the\n"
    'Brindlecove app: menu > "Devices" > "Manage device" on this Mac > "Unlink device".\n')


def status_text(state, enforcing, desktops, linked):
    text = (f"State:      {state}\n"
            f"Enforcing:  {enforcing}\n"
            "Pictures:   This Mac has not been told whether to check any pictures.\n"
            "Text:       ocr available, text classifier unavailable on macOS\n"
            "Game chat:  game-chat listening is not supported on macOS yet\n"
            f"Desktops:   {desktops}\n")
    if not linked:
        text += f"\nThis Mac is not linked to a family. To link it, run {PAIR} in Terminal.\n"
    return text


def empty_home():
    """An empty /home for this test's sandbox: the machine's own accounts are not listed."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/home"], check=True)


class AdministrativeCommandsTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        e2e.forget_agent_files(SESSION)
        for name in ("session.sock", "media-scan.json", "pending-findings.json"):
            e2e.support_path(name).unlink(missing_ok=True)
        subprocess.run(["rm", "-rf", str(MODEL_DIR)], check=True)
        self.server = e2e.start_family_server()
        self.addCleanup(self.server.stop)
        self.env = {"BRINDLECOVE_API": self.server.base_url,
                    "BRINDLECOVE_SESSION_PATH": str(SESSION)}

    def run_agent(self, *args):
        return e2e.run_agent(*args, env=self.env)

    def settings(self):
        return json.loads(e2e.read_support_file("agent.json"))

    def install_release(self, **card):
        model = Path(tempfile.mkdtemp()) / "colour.onnx"
        onnx_model.make_model(model)
        onnx_model.commit_release(MODEL_DIR, model, name="colour", version="2.1", **card)

    # configure

    def test_configure_says_what_this_computer_will_do(self):
        empty_home()
        Path("/home/kid/Pictures").mkdir(parents=True)
        Path("/home/kid/Movies").mkdir()
        result = self.run_agent("configure", "--api", "https://family.example")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         "Brindlecove will talk to https://family.example.\n"
                         f"\n{NO_MODEL}\nInstall one and re-run with --image-model <dir>.\n"
                         "\nWhich folder gets checked is chosen by a parent, from these:\n"
                         "  /home/kid/Pictures\n  /home/kid/Movies\n")

        self.install_release()
        with_model = self.run_agent("configure", "--api", "https://family.example",
                                    "--image-model", str(MODEL_DIR))
        self.assertEqual(with_model.returncode, 0, with_model.stderr)
        self.assertEqual(with_model.stdout.splitlines()[1],
                         "A picture-checking model is installed and will be used.")
        self.assertEqual(self.settings()["imageModelDirectory"], str(MODEL_DIR))

    def test_configure_stores_each_extension_once_and_registers_them_again(self):
        e2e.write_support_file("agent.json", json.dumps({"browserExtensionIds": [EXTENSION_A]}))
        result = self.run_agent("configure", "--browser-extension", EXTENSION_B,
                                "--browser-extension", EXTENSION_A, "--api",
                                "https://family.example", "--browser-extension", EXTENSION_B)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The stored one stays first; a repeated one is stored once.
        self.assertEqual(self.settings()["browserExtensionIds"], [EXTENSION_A, EXTENSION_B])
        line = ("The browser extension may ask this Mac about pictures ("
                + ", ".join(map(str, MANIFEST_PATHS)) + ").\n")
        self.assertTrue(result.stdout.startswith(
            line + "Brindlecove will talk to https://family.example.\n"))

        # The stored extensions are registered again by a configure that names none.
        for path in MANIFEST_PATHS:
            path.unlink()
        again = self.run_agent("configure", "--api", "https://family.example")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(again.stdout.startswith(line))
        for path in MANIFEST_PATHS:
            self.assertEqual(json.loads(path.read_text())["allowed_origins"],
                             [f"chrome-extension://{EXTENSION_A}/",
                              f"chrome-extension://{EXTENSION_B}/"])

    # status

    def test_status_of_an_unlinked_computer(self):
        result = self.run_agent("status", "--ignored")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, status_text(
            "unenrolled", "false",
            "no daemon is listening, so nothing is being enforced on any desktop", linked=False))
        self.assertEqual(self.server.requests(), [])

    def test_status_of_a_computer_waiting_for_its_code(self):
        e2e.enroll(self.server, SESSION, claim=False)
        result = self.run_agent("status")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("State:      pairing\nEnforcing:  false\n"))
        self.assertNotIn("not linked", result.stdout)

    def test_status_of_a_linked_computer_with_its_daemon(self):
        self.assertEqual(self.run_agent("configure", "--api", self.server.base_url).returncode, 0)
        e2e.enroll(self.server, SESSION)
        self.server.set_plan({"default_app_action": "allow"})
        daemon = e2e.Daemon({"BRINDLECOVE_SESSION_PATH": str(SESSION)})
        self.addCleanup(lambda: daemon.process.poll() is None and daemon.process.kill())
        self.server.wait_for("POST", "/device-session/heartbeat")
        e2e.wait_until(lambda: e2e.read_support_file("plan.json") is not None, "no plan cached")
        before = len(self.server.requests())

        result = self.run_agent("status")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, status_text(
            "linked", "true",
            "the daemon is listening; its log says which sessions are covered", linked=True))
        self.assertEqual(len(self.server.requests()), before)
        code, _, err = daemon.stop()
        self.assertEqual(code, 0, err)

    def test_status_says_when_the_socket_cannot_be_trusted_or_reached(self):
        SOCKET.parent.mkdir(parents=True, exist_ok=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(SOCKET))
        # Bound and never listening: the file is there and refuses connections.
        self.assertIn("Desktops:   the daemon's socket is there but would not accept a "
                      "connection\n", self.run_agent("status").stdout)
        os.chown(SOCKET, 1000, 1000)
        self.assertIn(f"Desktops:   the socket at {SOCKET} is not root's; refusing to trust it\n",
                      self.run_agent("status").stdout)
        listener.close()

    def test_status_and_forget_need_a_usable_address(self):
        for command in ("status", "forget"):
            with self.subTest(command=command):
                SESSION.parent.mkdir(parents=True, exist_ok=True)
                SESSION.write_text("kept")
                result = e2e.run_agent(command, env={**self.env, "BRINDLECOVE_API": "http://x.example"})
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(
                    "The configured Brindlecove server address cannot be used: "))
                self.assertEqual(result.stdout, "")
                self.assertEqual(SESSION.read_text(), "kept")

    # folders

    def test_folders_with_and_without_folders(self):
        empty_home()
        result = self.run_agent("folders")
        self.assertEqual((result.returncode, result.stdout), (0, (
            "This Mac has no Pictures or Movies folder to offer, so nothing can be checked.\n"
            + FOLDERS_CLOSING)))
        for folder in ("/home/kid/Pictures", "/home/kid/Movies", "/home/ada/Pictures"):
            Path(folder).mkdir(parents=True)
        result = self.run_agent("folders")
        self.assertEqual((result.returncode, result.stdout), (0, (
            "A parent can choose one of these, and nothing else:\n"
            "  /home/ada/Pictures\n  /home/kid/Pictures\n  /home/kid/Movies\n"
            + FOLDERS_CLOSING)))

    # model, install-model, remove-model

    def test_model_with_nothing_a_release_and_an_unmeasured_one(self):
        nothing = self.run_agent("model")
        self.assertEqual((nothing.returncode, nothing.stdout), (0, (
            "Installed:  nothing, so no picture is being checked on this Mac.\n"
            + AVAILABLE_NONE)))

        self.install_release()
        measured = self.run_agent("model")
        self.assertEqual((measured.returncode, measured.stdout), (0, (
            "Installed:  colour 2.1\nIn use:     yes\n" + AVAILABLE_NONE)))

        self.install_release(unmeasured=True)
        unmeasured = self.run_agent("model")
        self.assertEqual((unmeasured.returncode, unmeasured.stdout), (0, (
            "Installed:  colour 2.1\nIn use:     no\n"
            "            Brindlecove has not measured this model on a held-out set, so no\n"
            "            picture is checked with it. See brindlecove-measure-model.\n"
            + AVAILABLE_NONE)))

    def test_install_model_refuses_with_and_without_a_name(self):
        cases = [
            (("install-model",), NOTHING_TO_INSTALL),
            (("install-model", "--quiet"), NOTHING_TO_INSTALL),
            (("install-model", "colour"),
             'This build does not know a picture-checking model called "colour".\n'),
        ]
        for args, refusal in cases:
            with self.subTest(args=args):
                result = self.run_agent(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", refusal))

    def test_remove_model_takes_the_release_off(self):
        self.install_release()
        result = self.run_agent("remove-model")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, "The picture-checking model has been removed. Nothing is "
                                        "checking pictures on this Mac.\n")
        self.assertFalse((MODEL_DIR / "current-model").exists())
        self.assertTrue(self.run_agent("model").stdout.startswith("Installed:  nothing"))
        # Nothing to remove is no failure.
        self.assertEqual(self.run_agent("remove-model").returncode, 0)

        # Nor is a model folder that names a plain file: it holds no pointer, and nothing is
        # written there.
        folder = Path(tempfile.mkdtemp())
        (folder / "image-model").write_text("not a folder")
        e2e.write_support_file("agent.json", json.dumps({"imageModelDirectory":
                                                         str(folder / "image-model")}))
        on_file = self.run_agent("remove-model")
        self.assertEqual((on_file.returncode, on_file.stdout, on_file.stderr),
                         (0, result.stdout, ""))
        self.assertEqual((folder / "image-model").read_text(), "not a folder")
        self.assertEqual(os.listdir(folder), ["image-model"])

    # forget

    def test_forget_twice_clears_everything_and_sends_nothing(self):
        e2e.enroll(self.server, SESSION)
        e2e.write_support_file("plan.json", '{"default_app_action":"allow"}')
        e2e.write_support_file("pending-findings.json", "[]")
        e2e.write_support_file("media-scan.json", json.dumps({
            "sweep": 2, "checkpoint_index": 3, "checkpoint_digest": None, "scope": "/home/kid",
            "last_completed": None, "scanned_total": 7, "seen": ["ab" * 32]}))
        before = len(self.server.requests())

        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                result = self.run_agent("forget")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, FORGET, ""))
                self.assertFalse(SESSION.exists())
                self.assertIsNone(e2e.read_support_file("plan.json"))
                self.assertIsNone(e2e.read_support_file("pending-findings.json"))
                memory = json.loads(e2e.read_support_file("media-scan.json"))
                self.assertEqual((memory["seen"], memory["scanned_total"], memory["scope"]),
                                 ([], 0, ""))
        self.assertEqual(len(self.server.requests()), before)


if __name__ == "__main__":
    unittest.main()
