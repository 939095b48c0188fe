"""A real browser speaks to the picture host: Debian's chromium, headless with an empty
profile of its own, loads the test extension of tests/support/browser-extension, whose
chrome.runtime.sendNativeMessage starts the installed agent through the manifest that
`configure` writes. The test drives chromium through its DevTools pipe."""

import base64
import hashlib
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import e2e
import onnx_model
from test_browser_host import png

CHROMIUM = Path("/usr/lib/chromium/chromium")
EXTENSION_SOURCE = Path(__file__).resolve().parent.parent / "support" / "browser-extension"
MANIFEST = "com.brindlecove.visual_filter.json"


def extension_id(manifest):
    """Chrome's id for an extension with a "key": SHA-256 of the key, 0-f written a-p."""
    key = base64.b64decode(json.loads(manifest.read_text())["key"])
    return "".join(chr(ord("a") + int(digit, 16))
                   for digit in hashlib.sha256(key).hexdigest()[:32])


class DevToolsPipe:
    """Chrome's DevTools protocol over --remote-debugging-pipe: JSON messages ending in NUL,
    commands on the browser's fd 3, answers and events on its fd 4."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.pending = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            for answer in self._messages(deadline):
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer["result"]

    def _messages(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its DevTools pipe")
            self.pending += chunk
        *whole, self.pending = self.pending.split(b"\0")
        return [json.loads(part) for part in whole]


@unittest.skipUnless(CHROMIUM.exists(), "chromium is not installed (scripts/setup installs it)")
class BrowserClientTest(unittest.TestCase):
    def setUp(self):
        e2e.require_sandbox()
        self.profile = Path(tempfile.mkdtemp())
        self.extension = self.profile / "extension"
        shutil.copytree(EXTENSION_SOURCE, self.extension)
        self.id = extension_id(self.extension / "manifest.json")

        model = self.profile / "colour.onnx"
        onnx_model.make_model(model)
        model_dir = e2e.SUPPORT_DIR / "image-model"
        onnx_model.commit_release(model_dir, model)
        (model_dir / "served-release.json").write_text(
            json.dumps({"sha256": hashlib.sha256(model.read_bytes()).hexdigest()}))

        configured = e2e.run_agent("configure", "--api", "https://family.example",
                                   "--browser-extension", self.id)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        # With a profile of its own, chromium reads host manifests from the profile.
        hosts = self.profile / "NativeMessagingHosts"
        hosts.mkdir()
        shutil.copy(Path("/etc/opt/chrome/native-messaging-hosts") / MANIFEST, hosts / MANIFEST)

    def start_chromium(self):
        commands_read, commands_write = os.pipe()
        answers_read, answers_write = os.pipe()
        for folder in ("config", "tmp"):
            (self.profile / folder).mkdir(exist_ok=True)
        self.log = open(self.profile / "chromium.log", "wb")  # noqa: SIM115
        self.addCleanup(self.log.close)

        def as_fds_3_and_4():
            # Copies first, so that neither pipe end is overwritten by the other's move.
            commands, answers = os.dup(commands_read), os.dup(answers_write)
            os.dup2(commands, 3)
            os.dup2(answers, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self.browser = subprocess.Popen(
            [str(CHROMIUM), "--headless=new", "--no-sandbox", f"--user-data-dir={self.profile}",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             f"--load-extension={self.extension}",
             f"--disable-extensions-except={self.extension}", "--remote-debugging-pipe",
             "about:blank"],
            env={**os.environ, "XDG_CONFIG_HOME": str(self.profile / "config"),
                 "TMPDIR": str(self.profile / "tmp"), "HOME": str(self.profile)},
            preexec_fn=as_fds_3_and_4, pass_fds=(3, 4),
            stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(commands_read)
        os.close(answers_write)
        self.addCleanup(self.stop_chromium, commands_write, answers_read)
        return DevToolsPipe(commands_write, answers_read)

    def stop_chromium(self, commands_write, answers_read):
        try:
            DevToolsPipe(commands_write, answers_read).call("Browser.close", timeout=10)
        except (OSError, RuntimeError, TimeoutError):
            self.browser.kill()
        self.browser.wait(timeout=30)
        os.close(commands_write)
        os.close(answers_read)

    def chromium_log(self):
        return (self.profile / "chromium.log").read_text(errors="replace")[-3000:]

    def extension_worker(self, devtools):
        """Attaches to the test extension's service worker; gives the session id."""
        url = f"chrome-extension://{self.id}/background.js"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            targets = devtools.call("Target.getTargets")["targetInfos"]
            for target in targets:
                if target["type"] == "service_worker" and target["url"] == url:
                    session = devtools.call("Target.attachToTarget",
                                            {"targetId": target["targetId"], "flatten": True})[
                                                "sessionId"]
                    self.wait_for_script(devtools, session)
                    return session
            time.sleep(0.1)
        raise AssertionError(f"the extension's worker never started: {targets}")

    def wait_for_script(self, devtools, session):
        """A worker attached early may not have run its script yet."""
        devtools.call("Runtime.runIfWaitingForDebugger", session=session)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            kind = devtools.call("Runtime.evaluate", {"expression": "typeof ask",
                                                      "returnByValue": True}, session=session)
            if kind["result"].get("value") == "function":
                return
            time.sleep(0.1)
        raise AssertionError("the extension's script never defined ask()")

    def ask(self, devtools, session, message):
        result = devtools.call("Runtime.evaluate", {
            "expression": f"ask({json.dumps(message)})", "awaitPromise": True,
            "returnByValue": True}, session=session, timeout=60)
        self.assertNotIn("exceptionDetails", result)
        return result["result"]["value"]

    def test_the_extension_gets_answers_from_the_host(self):
        devtools = self.start_chromium()
        try:
            session = self.extension_worker(devtools)
        except (OSError, RuntimeError, TimeoutError, AssertionError) as error:
            raise AssertionError(f"{error}\nchromium said:\n{self.chromium_log()}") from error

        ready = self.ask(devtools, session, {"v": 1, "id": "s1", "type": "status"})
        self.assertEqual(ready.get("state"), "ready", ready)
        self.assertEqual(ready["model"]["name"], "Colour test model")

        picture = base64.b64encode(png(255, 0, 0)).decode()
        verdict = self.ask(devtools, session, {"v": 1, "id": "c1", "type": "classify",
                                               "format": "png", "data": picture})
        self.assertEqual((verdict.get("state"), verdict.get("flagged")), ("ok", True), verdict)
        self.assertEqual(verdict["id"], "c1")


if __name__ == "__main__":
    unittest.main()
