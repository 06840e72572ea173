#!/usr/bin/env python3
"""Local download peer for the tools page: HTTPS speed-test paths, a public-IP answer and an HTTP
proxy (CONNECT only, loopback targets only) that can demand Basic credentials.

  python3 tests/peers/speed/speed.py --state-dir DIR [--proxy-user U --proxy-pass P]

Writes DIR/port, DIR/proxy_port and DIR/ca.pem. Behaviour per path is set with POST /__control
{"<path>": "<behaviour>"} (null removes); GET /__state answers the counters.

Behaviours: "fast" (the whole body at once: the "bytes" query value, else 2 MiB), "slow" (16 KiB every
50 ms, 64 MiB in all), "stall" (the head and 16 KiB, then nothing), "status:<n>" (that status and a
short body; 206 sends the fast body), "ip:<text>" (the text as the body), "ip-stall" (head only).
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_tls(state_dir):
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vabrix Test Speed CA")])
    start = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    end = start + datetime.timedelta(days=30)
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    san = x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                       x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end).add_extension(san, critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    cert_path = os.path.join(state_dir, "server.pem")
    key_path = os.path.join(state_dir, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    with open(os.path.join(state_dir, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    return ctx


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.behaviour = {}
        self.counters = {}
        self.stop = threading.Event()

    def count(self, name):
        with self.lock:
            self.counters[name] = self.counters.get(name, 0) + 1


STATE = State()
CHUNK = 16 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/__control":
            with STATE.lock:
                for k, v in body.items():
                    if v is None:
                        STATE.behaviour.pop(k, None)
                    else:
                        STATE.behaviour[k] = v
                if body.get("reset"):
                    STATE.behaviour.clear()
                    STATE.counters.clear()
            return self.reply(200, b"{}", "application/json")
        return self.reply(404, b"")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__state":
            with STATE.lock:
                body = json.dumps({"counters": STATE.counters, "behaviour": STATE.behaviour}).encode()
            return self.reply(200, body, "application/json")
        STATE.count(url.path)
        STATE.count("agent:" + (self.headers.get("User-Agent") or ""))
        with STATE.lock:
            behaviour = STATE.behaviour.get(url.path, "fast")
        query = urllib.parse.parse_qs(url.query)
        size = int((query.get("bytes") or [str(2 * 1024 * 1024)])[0])
        try:
            if behaviour.startswith("ip:"):
                return self.reply(200, behaviour[3:].encode(), "text/plain")
            if behaviour == "ip-stall":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "64")
                self.end_headers()
                self.wfile.flush()
                STATE.stop.wait(60)
                return
            if behaviour.startswith("status:"):
                status = int(behaviour[7:])
                if status == 206:
                    return self.reply(206, b"\0" * size)
                return self.reply(status, b"no such file", "text/plain")
            if behaviour == "fast":
                return self.reply(200, b"\0" * size)
            if behaviour in ("slow", "stall"):
                total = 64 * 1024 * 1024
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(total))
                self.end_headers()
                self.wfile.write(b"\0" * CHUNK)
                self.wfile.flush()
                if behaviour == "stall":
                    STATE.stop.wait(60)
                    return
                for _ in range(total // CHUNK - 1):
                    if STATE.stop.wait(0.05):
                        return
                    self.wfile.write(b"\0" * CHUNK)
                    self.wfile.flush()
                return
            return self.reply(500, b"unknown behaviour")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    user = None
    password = None

    def log_message(self, fmt, *args):
        pass

    def do_CONNECT(self):
        if ProxyHandler.user is not None:
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (ProxyHandler.user, ProxyHandler.password)).encode()).decode()
            if self.headers.get("Proxy-Authorization") != expected:
                STATE.count("proxy:407")
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="lan"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            STATE.count("proxy:refused")
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        STATE.count("proxy:connect")
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while not STATE.stop.is_set():
                ready, _, _ = select.select(sockets, [], [], 1.0)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--proxy-user")
    ap.add_argument("--proxy-pass")
    args = ap.parse_args()
    ctx = make_tls(args.state_dir)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    ProxyHandler.user = args.proxy_user
    ProxyHandler.password = args.proxy_pass
    proxy = ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler)
    proxy.daemon_threads = True
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    for name, value in (("proxy_port", proxy.server_address[1]), ("port", server.server_address[1])):
        tmp = os.path.join(args.state_dir, name + ".tmp")
        with open(tmp, "w") as f:
            f.write(str(value))
        os.replace(tmp, os.path.join(args.state_dir, name))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        STATE.stop.set()


if __name__ == "__main__":
    sys.exit(main())
