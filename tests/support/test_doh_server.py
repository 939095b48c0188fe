import http.client
import json
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from doh_server import DohServer
from family_server import make_test_ca

HERE = Path(__file__).resolve().parent
QUESTION = "/resolve?name=forcesafesearch.google.com&type=A"


class DohServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.ca = make_test_ca(cls.folder.name, names=["dns.google"])
        cls.server = DohServer(tls=cls.ca).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.server.reset()

    def get(self, path, host="127.0.0.1", method="GET", body=None):
        """(status, headers, body bytes) over TLS to 127.0.0.1, trusting the test CA and
        checking its certificate for host, as a hosts-file entry for host would."""
        context = ssl.create_default_context(cafile=self.ca.ca_file)
        connection = http.client.HTTPSConnection(host, self.server.port, timeout=10)
        connection.sock = context.wrap_socket(
            socket.create_connection(("127.0.0.1", self.server.port), timeout=10),
            server_hostname=host)
        try:
            connection.request(method, path, body)
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def test_an_a_record_in_the_json_api_shape(self):
        self.server.script("forcesafesearch.google.com", addresses=["216.239.38.120"])
        status, headers, body = self.get(QUESTION)
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        answer = json.loads(body)
        self.assertEqual(answer["Status"], 0)
        self.assertEqual(answer["Question"], [{"name": "forcesafesearch.google.com.", "type": 1}])
        self.assertEqual(answer["Answer"], [{"name": "forcesafesearch.google.com.", "type": 1,
                                             "TTL": 300, "data": "216.239.38.120"}])
        [request] = self.server.requests()
        self.assertEqual((request.path, request.query), ("/resolve", QUESTION.split("?")[1]))

    def test_the_certificate_also_names_the_extra_host(self):
        self.assertEqual(self.get(QUESTION, host="dns.google")[0], 200)

    def test_a_cname_chain_ends_in_the_a_records(self):
        self.server.script("forcesafesearch.google.com", addresses=["216.239.38.120"],
                           cnames=["a.example", "b.example."])
        records = json.loads(self.get(QUESTION)[2])["Answer"]
        self.assertEqual([(r["name"], r["type"], r["data"]) for r in records], [
            ("forcesafesearch.google.com.", 5, "a.example."),
            ("a.example.", 5, "b.example."),
            ("b.example.", 1, "216.239.38.120"),
        ])

    def test_unscripted_names_are_nxdomain_without_answer(self):
        answer = json.loads(self.get(QUESTION)[2])
        self.assertEqual(answer["Status"], 3)
        self.assertNotIn("Answer", answer)

    def test_http_status_size_redirect_and_bad_questions(self):
        self.server.script("forcesafesearch.google.com", http_status=500)
        self.assertEqual(self.get(QUESTION)[0], 500)
        self.server.script("forcesafesearch.google.com", addresses=["216.239.38.120"], size=65_537)
        body = self.get(QUESTION)[2]
        self.assertEqual(len(body), 65_537)
        self.assertEqual(json.loads(body)["Status"], 0)
        self.server.script("forcesafesearch.google.com", redirect="https://elsewhere.example/resolve")
        status, headers, _ = self.get(QUESTION)
        self.assertEqual((status, headers["Location"]), (301, "https://elsewhere.example/resolve"))
        for path in ["/resolve?name=forcesafesearch.google.com&type=AAAA", "/resolve?type=A"]:
            self.assertEqual(self.get(path)[0], 400, path)
        self.assertEqual(self.get("/dns-query")[0], 404)

    def test_a_delay_holds_the_answer(self):
        self.server.script("forcesafesearch.google.com", addresses=["216.239.38.120"], delay=0.5)
        started = time.monotonic()
        self.assertEqual(self.get(QUESTION)[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_control_routes_script_reset_and_log(self):
        script = {"name": "strict.bing.com", "addresses": ["204.79.197.220"]}
        self.assertEqual(self.get("/_control/script", method="POST", body=json.dumps(script))[0], 200)
        self.assertEqual(json.loads(self.get("/resolve?name=strict.bing.com&type=A")[2])["Status"], 0)
        log = json.loads(self.get("/_control/requests")[2])
        self.assertEqual([r["query"] for r in log], ["name=strict.bing.com&type=A"])
        self.assertEqual(self.get("/_control/script", method="POST", body='{"bogus": 1}')[0], 400)
        self.get("/_control/reset", method="POST")
        self.assertEqual(self.server.requests(), [])


class CommandLineTest(unittest.TestCase):
    def test_serves_https_with_a_test_ca_made_in_the_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            port_file = Path(folder, "port")
            process = subprocess.Popen([sys.executable, str(HERE / "doh_server.py"), "--port", "0",
                                        "--port-file", str(port_file), "--tls-dir", f"{folder}/tls"])
            try:
                for _ in range(400):
                    if port_file.exists():
                        break
                    time.sleep(0.05)
                context = ssl.create_default_context(cafile=f"{folder}/tls/ca.pem")
                connection = http.client.HTTPSConnection(
                    "localhost", int(port_file.read_text()), context=context, timeout=10)
                connection.request("GET", QUESTION)
                self.assertEqual(connection.getresponse().status, 200)
                connection.close()
            finally:
                process.terminate()
                self.assertEqual(process.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
