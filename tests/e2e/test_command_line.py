"""The command line: usage, exit statuses and `configure`, run as the installed executable."""

import json
import os
import stat
import unittest

import e2e

USAGE_FIRST_LINE = "brindlecove-agent <command>\n"
EXTENSION = "a" * 32


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        settings = e2e.support_path("agent.json")
        if settings.exists():
            settings.unlink()

    def settings(self):
        data = e2e.read_support_file("agent.json")
        return None if data is None else json.loads(data)

    def test_usage_and_exit_statuses(self):
        cases = [
            ((), 1),
            (("Status",), 2),
            (("--help",), 2),
            (("",), 2),
            (("status-please", "configure"), 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = e2e.run_agent(*args)
                self.assertEqual(result.returncode, status)
                self.assertTrue(result.stdout.startswith(USAGE_FIRST_LINE))
                self.assertTrue(result.stdout.endswith("that means the whole disk.\n"))
                self.assertEqual(result.stderr, "")

    def test_browser_origin_comes_before_command_words(self):
        result = e2e.run_agent(f"chrome-extension://{EXTENSION}/", "configure")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")

    def test_configure_stores_settings_compactly_and_atomically(self):
        result = e2e.run_agent(
            "configure", "--browser-extension", EXTENSION, "--api", "http://127.0.0.1:8080",
            "--browser-extension", EXTENSION, "--auto-update", "off")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Brindlecove will talk to http://127.0.0.1:8080.\n", result.stdout)
        raw = e2e.read_support_file("agent.json")
        self.assertNotIn(b" ", raw)
        stored = json.loads(raw)
        self.assertEqual(stored["apiBase"], "http://127.0.0.1:8080")
        self.assertEqual(stored["browserExtensionIds"], [EXTENSION])
        self.assertIs(stored["autoUpdate"], False)
        self.assertRegex(stored["installationId"], r"^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
        info = os.stat(e2e.support_path("agent.json"))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(e2e.SUPPORT_DIR).st_mode), 0o755)
        self.assertEqual(os.listdir(e2e.SUPPORT_DIR), ["agent.json"])

        # A second run keeps the installation id and the extensions, and "on" removes the
        # switch, since absent means on.
        again = e2e.run_agent("configure", "--api", "https://family.example", "--auto-update", "on")
        self.assertEqual(again.returncode, 0, again.stderr)
        second = self.settings()
        self.assertEqual(second["installationId"], stored["installationId"])
        self.assertEqual(second["browserExtensionIds"], [EXTENSION])
        self.assertNotIn("autoUpdate", second)

    def test_configure_refusals_leave_settings_untouched(self):
        e2e.write_support_file("agent.json", '{"apiBase":"https://old.example"}')
        cases = [
            (("configure",), "configure needs --api <url>"),
            (("configure", "--api"), "configure needs --api <url>"),
            (("configure", "--api", "http://family.example"),
             "--api: The server address must start with https://. Plain http:// is only "
             "allowed for a development server on this computer (localhost). "
             "Got: http://family.example"),
            (("configure", "--api", "family.example"),
             "--api: The server address must start with https://. Got: family.example"),
            (("configure", "--api", "   "), "--api: The server address is empty. Got:    "),
            (("configure", "--api", "https://x.example", "--image-model"),
             "--image-model needs a directory"),
            (("configure", "--api", "https://x.example", "--image-model", "/no/such/dir"),
             "no directory at /no/such/dir"),
            (("configure", "--api", "https://x.example", "--browser-extension", "a" * 31),
             "a" * 31 + " is not a Chrome extension id (32 letters a-p)"),
            (("configure", "--api", "https://x.example", "--browser-extension"),
             "--browser-extension needs an extension id"),
            (("configure", "--api", "https://x.example", "--auto-update", "maybe"),
             "--auto-update needs on or off"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = e2e.run_agent(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, message + "\n")
                self.assertEqual(self.settings(), {"apiBase": "https://old.example"})

    def test_malformed_settings_do_not_stop_a_command(self):
        for bad in ['{"apiBase":5}', "not json", "[]", "\xff\xfe"]:
            with self.subTest(bad=bad):
                e2e.write_support_file("agent.json", bad.encode("latin-1"))
                result = e2e.run_agent("configure", "--api", "https://family.example")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.settings()["apiBase"], "https://family.example")

    def test_settings_folder_that_cannot_exist_is_reported(self):
        support = e2e.SUPPORT_DIR
        support.parent.mkdir(parents=True, exist_ok=True)
        if support.exists():
            for child in support.iterdir():
                child.unlink()
            support.rmdir()
        support.write_text("a file where the folder should be")
        try:
            result = e2e.run_agent("configure", "--api", "https://family.example")
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stderr.startswith(
                "could not write /Library/Application Support/Brindlecove/agent.json: "))
            self.assertTrue(result.stderr.endswith(". Try with sudo.\n"))
        finally:
            support.unlink()


if __name__ == "__main__":
    unittest.main()
