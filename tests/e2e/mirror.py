#!/usr/bin/python3
"""A release mirror for tests and the demo: serves the files of one release directory over HTTPS
under /binary/velmora/<name>, with HTTP/1.1 keep-alive and Content-Length, and can be told to
misbehave for chosen file names (404, wrong bytes, a stalled body, another file's bytes), or
close every connection at once (each logged as "ADDRESS connection refused"). A "Range: bytes=N-"
request is answered 206 with the rest of the file, and every body's first byte and length are
logged ("sending NAME from N: K bytes")."""

import argparse
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-test-mirror"
    sys_version = ""

    def log_message(self, fmt, *args):
        self.server.log("%s %s" % (self.address_string(), fmt % args))

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_GET(self):
        self.serve(send_body=True)

    def reply_text(self, code, text, send_body):
        body = (text + "\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def serve(self, send_body):
        cfg = self.server.cfg
        path = urllib.parse.urlsplit(self.path).path
        prefix = cfg.prefix.rstrip("/") + "/"
        name = urllib.parse.unquote(path[len(prefix):]) if path.startswith(prefix) else ""
        file_path = cfg.serve.get(name) or os.path.join(cfg.root, name)
        if (not name or "/" in name or name in (".", "..") or name in cfg.not_found
                or not os.path.isfile(file_path)):
            self.reply_text(404, "404 not found: " + path, send_body)
            return
        size = os.path.getsize(file_path)
        first = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
            first = int(rng[6:-1])
            if first >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        self.send_response(206 if first else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if first:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        self.send_header("Content-Length", str(size - first))
        self.end_headers()
        if not send_body:
            return
        self.server.log("sending %s from %d: %d bytes" % (name, first, size - first))
        stall_at = size // 2 if name in cfg.stall else None
        sent = first
        with open(file_path, "rb") as f:
            f.seek(first)
            while True:
                limit = CHUNK if stall_at is None else min(CHUNK, stall_at - sent)
                data = f.read(limit) if limit > 0 else b""
                if stall_at is not None and sent + len(data) >= stall_at:
                    self.wfile.write(data)
                    self.wfile.flush()
                    self.server.log("stalling %s after %d of %d bytes" % (name, stall_at, size))
                    time.sleep(cfg.stall_seconds)
                    self.close_connection = True
                    return
                if not data:
                    break
                sent += len(data)
                if name in cfg.corrupt and sent == size:
                    # Wrong bytes with the right length: the last byte inverted.
                    data = data[:-1] + bytes([data[-1] ^ 0xFF])
                self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cfg, tls):
        self.cfg = cfg
        self.tls = tls
        self.log_lock = threading.Lock()
        self.log_file = open(cfg.log, "a", encoding="utf-8") if cfg.log else None
        super().__init__((cfg.bind, cfg.port), Handler)

    def log(self, text):
        if self.log_file:
            with self.log_lock:
                self.log_file.write(text + "\n")
                self.log_file.flush()

    # The TLS handshake runs in the connection's own thread, so a silent client holds up no one.
    def finish_request(self, request, client_address):
        if self.cfg.refuse:
            self.log("%s connection refused" % client_address[0])
            return
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log("%s TLS handshake failed: %s" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--root", required=True, help="release directory to serve")
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on")
    p.add_argument("--port", type=int, default=443, help="port (0: any free port)")
    p.add_argument("--prefix", default="/binary/velmora", help="URL path of the release")
    p.add_argument("--not-found", action="append", default=[], metavar="NAME",
                   help="answer 404 for this file (repeatable)")
    p.add_argument("--corrupt", action="append", default=[], metavar="NAME",
                   help="serve this file with its last byte inverted (repeatable)")
    p.add_argument("--serve", action="append", default=[], metavar="NAME=PATH",
                   help="serve the file PATH under NAME instead of the release's (repeatable)")
    p.add_argument("--stall", action="append", default=[], metavar="NAME",
                   help="send half of this file, then stall (repeatable)")
    p.add_argument("--stall-seconds", type=float, default=3600.0,
                   help="how long a stalled body holds the connection before closing it")
    p.add_argument("--refuse", action="store_true",
                   help="close every connection at once, before any TLS or HTTP (each is logged)")
    p.add_argument("--ready-file", help="write 'ADDRESS PORT' here once listening")
    p.add_argument("--log", help="append a request log to this file")
    cfg = p.parse_args()
    serve = {}
    for item in cfg.serve:
        name, sep, path = item.partition("=")
        if not sep or not name or not os.path.isfile(path):
            p.error("--serve needs NAME=PATH with an existing file: %r" % item)
        serve[name] = path
    cfg.serve = serve

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cfg.cert, cfg.key)
    server = Server(cfg, tls)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if cfg.ready_file:
        tmp = cfg.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("%s %d\n" % server.server_address[:2])
        os.rename(tmp, cfg.ready_file)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
