#!/usr/bin/env python3
"""A wake server that holds every answer, for the bench's fullest window.

Answers every POST with {"waiting":3} after HOLD seconds, on two listeners on
127.0.0.1: plain HTTP/1.1 (for nginx to proxy, so that the extension speaks
HTTP/2 to nginx) and HTTPS with HTTP/1.1 only (so that the extension opens a
connection for each push it holds). One thread per connection; every request
on a connection waits its full HOLD. A GET answers the most POSTs held at
once since the last GET, and starts the count again. Writes "PLAIN-PORT
TLS-PORT" to PORTFILE once both listen, and runs until killed.

Usage: held_server.py HOLD CERT KEY PORTFILE
"""
import http.server
import os
import ssl
import sys
import threading
import time

BODY = b'{"waiting":3}'
lock = threading.Lock()
held = 0
most_held = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global held, most_held
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            held += 1
            most_held = max(most_held, held)
        time.sleep(HOLD)
        with lock:
            held -= 1
        self.answer(BODY)

    def do_GET(self):
        global most_held
        with lock:
            most, most_held = most_held, 0
        self.answer(f"{most}\n".encode())

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


HOLD = float(sys.argv[1])
certificate, key, port_file = sys.argv[2], sys.argv[3], sys.argv[4]

plain = Server(("127.0.0.1", 0), Handler)
tls = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
context.set_alpn_protocols(["http/1.1"])
tls.socket = context.wrap_socket(tls.socket, server_side=True)

for server in (plain, tls):
    threading.Thread(target=server.serve_forever, daemon=True).start()
# Written whole, then renamed: the reader never sees half a line.
with open(port_file + ".part", "w") as ports:
    ports.write(f"{plain.server_address[1]} {tls.server_address[1]}\n")
os.rename(port_file + ".part", port_file)
threading.Event().wait()
