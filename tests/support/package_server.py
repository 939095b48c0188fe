#!/usr/bin/python3
"""A download host for the self-update tests, over HTTPS on 127.0.0.1.

GET /package/N         200 with N bytes of the pattern i % 251
GET /redirect?to=URL   302 to URL
GET /loop              302 to itself, for ever
GET /status/N          status N with a short body
GET /announce/N        announces N bytes, then sends the pattern until the client leaves
GET /endless           no length, the pattern until the client leaves
GET /trickle/N?every=S N bytes of the pattern, one byte S seconds after the headers and
                       after each byte before it
GET /_requests         the path and headers of every other request, as JSON

    /usr/bin/python3 tests/support/package_server.py --port 0 --port-file F --tls-dir DIR
        [--name HOST]...

makes a test CA in DIR whose server certificate also names each HOST.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from family_server import make_test_ca  # noqa: E402

BLOCK = bytes(i % 251 for i in range(251 * 261))  # 65,511 bytes: a whole number of periods


def pattern(size):
    whole, rest = divmod(size, len(BLOCK))
    return BLOCK * whole + BLOCK[:rest]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # every answer ends with the connection

    def log_message(self, *args):
        pass

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.strip("/").split("/")
        if parsed.path == "/_requests":
            with self.server.lock:
                body = json.dumps(self.server.log).encode()
            return self._answer(200, body, "application/json")
        with self.server.lock:
            self.server.log.append({"path": self.path, "headers": dict(self.headers.items())})
        if parts[0] == "package" and len(parts) == 2:
            return self._answer(200, pattern(int(parts[1])))
        if parts[0] == "status" and len(parts) == 2:
            return self._answer(int(parts[1]), b"not here\n")
        if parts[0] in ("redirect", "loop"):
            target = urllib.parse.parse_qs(parsed.query)["to"][0] if parts[0] == "redirect" else "/loop"
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if parts[0] == "announce" and len(parts) == 2:
            return self._pour({"Content-Length": parts[1]})
        if parts[0] == "endless":
            return self._pour({})
        if parts[0] == "trickle" and len(parts) == 2:
            every = float(urllib.parse.parse_qs(parsed.query)["every"][0])
            return self._trickle(int(parts[1]), every)
        return self._answer(404, b"no such route\n")

    def _answer(self, status, body, kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _pour(self, headers):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            while True:
                self.wfile.write(BLOCK)
        except OSError:
            pass  # the client hung up, as it should


    def _trickle(self, size, every):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for byte in pattern(size):
                time.sleep(every)
                self.wfile.write(bytes([byte]))
        except OSError:
            pass  # the client gave up waiting


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, context):
        super().__init__(("127.0.0.1", port), _Handler)
        self.context = context
        self.lock = threading.Lock()
        self.log = []

    def finish_request(self, connection, client_address):
        try:
            connection = self.context.wrap_socket(connection, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(connection, client_address)

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--name", action="append", default=[])
    args = parser.parse_args()

    tls = make_test_ca(args.tls_dir, names=args.name)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls.cert_file, tls.key_file)
    server = _Server(args.port, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    temporary = f"{args.port_file}.{os.getpid()}"
    Path(temporary).write_text(f"{server.server_address[1]}\n")
    os.rename(temporary, args.port_file)
    done.wait()
    server.shutdown()


if __name__ == "__main__":
    main()
