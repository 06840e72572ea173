#!/usr/bin/env python3
"""Local panel backend for Vabrix's integration tests and for trying the client on this machine.

It speaks the provider's protocol on 127.0.0.1: bootstrap, health, key exchange (RSA-OAEP delivery of a
32-byte master key), the encrypted and signed query endpoint with the account actions, the subscription
download with ETag revalidation and the routing-rule manifest with its RLRB blob.

It is written on its own, from the wire rules, so that a mistake in the client's protocol code is not
repeated here. It listens on loopback only.

Usage: panel.py --state-dir DIR [--port N] [--plain] [--airport-id ID]
  Writes DIR/port (the bound port) and, unless --plain, DIR/ca.pem (the test CA that signed its
  certificate for 127.0.0.1 and localhost). POST /__control with a JSON object changes its behaviour
  (see README.md).
"""

import argparse
import base64
import datetime
import functools
import hashlib
import hmac
import json
import os
import secrets
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID
import ipaddress

DEFAULT_AIRPORT = "AIRPORT_7B3D90A4E615"
DEMO_EMAIL = "demo@vabrix.test"
DEMO_PASSWORD = "demo-password-1"
# A second account with its own nodes, devices, invite codes and user record, so that a test (or a person)
# can tell two sessions apart.
SECOND_EMAIL = "second@vabrix.test"
SECOND_PASSWORD = "second-password-2"
TIMESTAMP_WINDOW = 300


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    return base64.b64decode(text.encode("ascii"), validate=True)


def now() -> int:
    return int(time.time())


# ---------------------------------------------------------------- TLS material

def make_tls(state_dir):
    """A throw-away CA and a server certificate for 127.0.0.1 / localhost / ::1."""
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vabrix Test Panel CA")])
    start = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    end = start + datetime.timedelta(days=30)
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                            content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False,
                                            encipher_only=False, decipher_only=False), critical=True)
               .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    san = x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                       x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                       x509.IPAddress(ipaddress.ip_address("::1"))])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(ca_name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(san, critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(state_dir, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    cert_path = os.path.join(state_dir, "server.pem")
    key_path = os.path.join(state_dir, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    # The server certificate's SHA-256 SPKI pin, for tests of certificate pinning.
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(os.path.join(state_dir, "spki.sha256"), "w") as f:
        f.write(b64(hashlib.sha256(spki).digest()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


def make_untrusted_tls(folder):
    """A server context whose certificate (for 127.0.0.1) comes from a CA of its own that no client trusts."""
    os.makedirs(folder, exist_ok=True)
    return make_tls(folder)


# ---------------------------------------------------------------- routing-rule blob

def rlrb_encode(airport_id, version, fetched_at, lists):
    """RLRB version 1: little-endian, no padding."""
    def text(s, width):
        raw = s.encode("utf-8")
        return struct.pack("<B" if width == 1 else "<H", len(raw)) + raw
    out = b"RLRB" + bytes([1]) + text(airport_id, 1) + text(version, 2) + struct.pack("<q", fetched_at)
    for entries in lists:
        out += struct.pack("<I", len(entries))
        for e in entries:
            raw = e.encode("utf-8")
            out += struct.pack("<H", len(raw)) + raw
    return out


# The demo catalogue: several periods, a plan sold only for two years, a one-time pack; prices in cents.
DEMO_PLANS = [
    {"id": 1, "name": "Demo Monthly", "content": '["100 GB every month", "All regions", "3 devices"]',
     "month_price": 1500, "quarter_price": 4000, "half_year_price": 7500, "year_price": 15000,
     "transfer_enable": 100, "show": 1, "renew": 1},
    {"id": 2, "name": "Demo Pro", "content": "**500 GB** per month", "month_price": 3000, "year_price": 30000,
     "transfer_enable": 500, "show": 1, "renew": 1},
    {"id": 3, "name": "Demo Two Years", "content": '[{"feature": "2 TB over two years"}]',
     "two_year_price": 48000, "transfer_enable": 2048, "show": 1, "renew": 0},
    {"id": 4, "name": "Demo Traffic Pack", "content": "", "onetime_price": 990, "transfer_enable": 50,
     "show": 1, "renew": 0},
]
DEMO_PAY_METHODS = [
    {"id": 1, "name": "Demo Pay", "payment": "demo", "icon": ""},
    {"id": 2, "name": "Demo Card", "payment": "demo_card", "icon": None},
]
# The demo coupons as "coupon.check" answers them: type 2 takes a percentage off, type 1 an amount in cents.
DEMO_COUPONS = {
    "DEMO10": {"code": "DEMO10", "type": 2, "value": 10, "name": "10% off"},
    "DEMO3": {"code": "DEMO3", "type": 1, "value": 300, "name": "3.00 off"},
}


def price_with_coupon(price, coupon):
    """The order's price after a coupon: a percentage rounded half up, never below zero."""
    off = coupon["value"] if coupon["type"] == 1 else (price * coupon["value"] * 2 + 100) // 200
    return max(0, price - off)

# ---------------------------------------------------------------- the panel's state

class Panel:
    def __init__(self, airport_id, node_ports):
        self.lock = threading.Lock()
        self.airport_id = airport_id
        self.keys = {}              # key_id -> master key (32 bytes)
        self.refresh_credentials = set()
        self.sessions = {}          # session token -> e-mail
        self.qr_sessions = {}       # desktop QR login sid -> {device_id, created, confirmed_by}
        self.qr_inits = []          # the desktop-init bodies' device fields, oldest first, shown in /__state
        self.password = DEMO_PASSWORD
        self.devices = [
            {"device_id": "demo-device-laptop", "device_name": "Laptop", "device_type": "windows",
             "last_active": now() - 3600, "is_current": False},
        ]
        # One order in every state the panel knows (0 pending ... 4 discounted) and one it may add later (7).
        self.orders = [
            {"trade_no": "2026121500001", "plan_id": 1, "plan": {"id": 1, "name": "Demo Monthly"},
             "period": "month_price", "total_amount": 1500, "status": 3, "created_at": now() - 86400 * 20},
            {"trade_no": "2026121400002", "plan_id": 2, "plan": {"id": 2, "name": "Demo Pro"},
             "period": "year_price", "total_amount": 30000, "status": 0, "created_at": now() - 86400 * 2},
            {"trade_no": "2026121300003", "plan_id": 1, "plan": {"id": 1, "name": "Demo Monthly"},
             "period": "quarter_price", "total_amount": 4000, "status": 1, "created_at": now() - 86400 * 3},
            {"trade_no": "2026121200004", "plan_id": 2, "plan": {"id": 2, "name": "Demo Pro"},
             "period": "month_price", "total_amount": 3000, "status": 2, "created_at": now() - 86400 * 4},
            {"trade_no": "2026121100005", "plan_id": 1, "plan": {"id": 1, "name": "Demo Monthly"},
             "period": "month_price", "total_amount": 1350, "status": 4, "created_at": now() - 86400 * 5},
            {"trade_no": "2026121000006", "plan_id": 3, "plan": {"id": 3, "name": "Demo Two Years"},
             "period": "two_year_price", "total_amount": 48000, "status": 7, "created_at": now() - 86400 * 6},
        ]
        self.invite_codes = [{"code": "DEMO2026", "status": 0, "pv": 3}]
        self.second_devices = [
            {"device_id": "second-device-tablet", "device_name": "Second Tablet", "device_type": "android",
             "last_active": now() - 7200, "is_current": False},
        ]
        self.second_invite_codes = [{"code": "SECOND77", "status": 0, "pv": 1}]
        self.query_log = []         # per query: action, the account it acts for ("" none), oldest first
        self.device_owner = {}      # device id -> e-mail of the account it was last registered for
        self.node_ports = node_ports
        self.base_url = ""
        self.mode = {}              # failure switches, set through /__control
        self.counters = {"query": 0, "key_register": 0, "subscribe": 0, "bootstrap": 0, "health": 0,
                         "rules_blob": 0}
        self.last_query = None      # the last decrypted envelope, for tests to inspect
        self.last_subscribe = None  # headers of the last subscription download
        self.last_rules_auth = None # Authorization of the last rule-blob download
        self.last_rules_agent = None # User-Agent of the last rule-blob download
        self.debug_tries = 5        # code checks left before a correct code resets them
        self.debug_sessions = {}    # debug token -> remote log lines
        self.debug_events = []      # "enable", "tail", "disable" in order, shown in /__state
        self.sub_version = 1
        self.device_calls = {}      # device action -> parameter maps received, oldest first
        self.crash_reports = []     # parameters of every device.crash_report received, oldest first

    # -- devices ------------------------------------------------------------------------
    DEVICE_ACTIONS = ("device.register", "device.heartbeat", "device.list", "device.remove", "device.event",
                      "device.events")

    def record_device_call(self, action, params, device_header):
        """Keeps what a device action carried (keys in the order sent) for the tests to inspect."""
        if action in self.DEVICE_ACTIONS:
            with self.lock:
                self.device_calls.setdefault(action, []).append({"device_header": device_header, "params": params})

    def kick_reply(self, action, device_header):
        """The 3002 reply of a kicked device's heartbeat, in the outer or the inner form, or None.

        The switch `kick` = {"device_id": id or "*", "form": "outer" | "inner"}; a kicked device also
        leaves the account's device list."""
        kick = self.mode.get("kick")
        if action != "device.heartbeat" or not kick:
            return None
        target = kick.get("device_id", "*")
        if target != "*" and target != device_header:
            return None
        with self.lock:
            self.devices = [d for d in self.devices if d["device_id"] != device_header]
        if kick.get("form") == "outer":
            return ("outer", {"code": 3002, "message": "device kicked by the panel"})
        return ("inner", {"c": 3002, "m": "device kicked by the panel", "d": None})

    def devices_of(self, email):
        return self.second_devices if email == SECOND_EMAIL else self.devices

    def set_devices_of(self, email, devices):
        if email == SECOND_EMAIL:
            self.second_devices = devices
        else:
            self.devices = devices

    def heartbeat_reply(self, device_header):
        with self.lock:
            known = any(d["device_id"] == device_header for d in self.devices + self.second_devices)
        if not known:
            return {"c": 3003, "m": "device not found", "d": None}
        reply = {"is_valid": True, "subscription_version": self.subscription_version()}
        nxt = self.mode.get("next_heartbeat", 300)
        if nxt != "absent":
            reply["next_heartbeat"] = nxt
        return {"c": 0, "m": "ok", "d": reply}

    # -- subscription -------------------------------------------------------------------
    def current_node_ports(self):
        """The demo nodes' ports: the `node_ports` switch (three ports a test listens on) or the start option."""
        ports = self.mode.get("node_ports")
        if isinstance(ports, list) and len(ports) >= 3 and all(isinstance(x, int) for x in ports[:3]):
            return ports[:3]
        return self.node_ports

    @staticmethod
    @functools.lru_cache(maxsize=2)
    def many_links(count):
        """`count` realistic share links (about 125 bytes each, as large real subscriptions have), every node on
        127.0.0.1 so that nothing a client does with them leaves the machine."""
        out = []
        for i in range(count):
            out.append("vless://%08x-5b1d-4c3e-9a2f-1d6b8e0c4a71@127.0.0.1:%d?encryption=none&security=tls"
                       "&sni=n%05d.test&type=ws#Node%%20%06d" % (i, 20000 + i % 40000, i % 100000, i))
        return "\n".join(out) + "\n"

    def second_share_links(self):
        p = self.current_node_ports()
        links = [
            "trojan://second-pass@127.0.0.1:%d?security=tls&sni=localhost&allowInsecure=1#Second%%20Trojan%%20Loopback" % p[0],
            "ss://%s@127.0.0.1:%d#Second%%20Shadowsocks%%20Loopback" % (
                base64.urlsafe_b64encode(b"aes-256-gcm:second-ss-pass").decode().rstrip("="), p[2]),
        ]
        return "\n".join(links) + "\n"

    def share_links(self):
        count = self.mode.get("sub_nodes")
        if isinstance(count, int) and count > 0:
            return self.many_links(count)
        p = self.current_node_ports()
        links = [
            "trojan://demo-pass@127.0.0.1:%d?security=tls&sni=localhost&allowInsecure=1#Demo%%20Trojan%%20Loopback" % p[0],
            "vless://7f4e8c2a-5b1d-4c3e-9a2f-1d6b8e0c4a71@127.0.0.1:%d?encryption=none&security=none&type=tcp#Demo%%20VLESS%%20Loopback" % p[1],
            "ss://%s@127.0.0.1:%d#Demo%%20Shadowsocks%%20Loopback" % (
                base64.urlsafe_b64encode(b"aes-256-gcm:demo-ss-pass").decode().rstrip("="), p[2]),
        ]
        return "\n".join(links) + "\n"

    def clash_yaml(self):
        p = self.current_node_ports()
        return ("proxies:\n"
                "  - {name: \"Demo Trojan Loopback\", type: trojan, server: 127.0.0.1, port: %d, password: \"demo-pass\", sni: localhost, skip-cert-verify: true}\n"
                "  - {name: \"Demo VLESS Loopback\", type: vless, server: 127.0.0.1, port: %d, uuid: 7f4e8c2a-5b1d-4c3e-9a2f-1d6b8e0c4a71, network: tcp}\n"
                "  - {name: \"Demo Shadowsocks Loopback\", type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, password: \"demo-ss-pass\"}\n"
                % (p[0], p[1], p[2]))

    def rules(self):
        lists = [["localhost", "lan.example"], ["127.0.0.0/8", "192.168.0.0/16"], ["ads.example"],
                 ["proxied.example"]]
        # Switch `rules_lists`: the four lists (direct domains, direct IPs, block domains, proxy domains).
        override = self.mode.get("rules_lists")
        if isinstance(override, list) and len(override) == 4 and all(isinstance(x, list) for x in override):
            lists = override
        return self.mode.get("rules_version", "2026.12.1"), lists

    def rules_blob_bytes(self):
        """The blob of the current rule set; fixed for a version, so the manifest's digest matches it."""
        version, lists = self.rules()
        return rlrb_encode(self.airport_id, version, 1765000000, lists)

    def rules_manifest(self, params):
        version, lists = self.rules()
        blob = self.rules_blob_bytes()
        manifest = {"format": "rlrb-v1", "url": self.mode.get("rules_url", self.base_url + "/rules/rlrb-v1.bin"),
                    "sha256": self.mode.get("rules_sha256", hashlib.sha256(blob).hexdigest()), "version": version,
                    "direct_domains": lists[0], "direct_ips": lists[1], "block_domains": lists[2],
                    "proxy_domains": lists[3]}
        if manifest["sha256"] == "":
            manifest.pop("sha256")
        if self.mode.get("rules_no_inline"):
            for k in ("direct_domains", "direct_ips", "block_domains", "proxy_domains"):
                manifest.pop(k)
        if "rlrb-v1" not in (params.get("accept_formats") or []):
            manifest.pop("format")
            manifest.pop("url")
            manifest.pop("sha256", None)
        return manifest

    def subscription_version(self):
        # Texts, as the heartbeat's and the subscription reply's readers read them.
        return str(self.mode.get("sub_version", self.sub_version))

    def subscription_text(self, flag=""):
        fmt = self.mode.get("sub_format", "links")
        if flag == "clash" or fmt == "yaml":
            return self.clash_yaml().encode("utf-8"), "text/yaml; charset=utf-8"
        if fmt == "plain":
            return self.share_links().encode("utf-8"), "text/plain; charset=utf-8"
        return base64.b64encode(self.share_links().encode("utf-8")), "text/plain; charset=utf-8"

    def user_sub(self, email):
        """The subscription reply: "raw" is the subscription's own text (share links or Clash YAML)."""
        raw = self.mode.get("user_sub_raw")
        second = email == SECOND_EMAIL
        if raw is None:
            raw = self.second_share_links() if second else self.subscription_text()[0].decode("utf-8")
        plan = "Second Yearly" if second else "Demo Monthly"
        reply = {"raw": raw, "plan_id": 2 if second else 1, "email": email, "plan": plan, "plan_name": plan,
                 "subscription_version": self.subscription_version()}
        reply.update(self.mode.get("user_sub_extra", {}))
        return reply

    # -- configuration ------------------------------------------------------------------
    def config(self):
        return {
            "service_id": self.airport_id,
            "service_name": "Vabrix Demo Airport",
            "panel_type": "v2board",
            "invite_domain": "panel.vabrix.test",
            "dns_list": [],
            "api_domains": [],
            "features": {"enable_register": True, "enable_payment": True, "enable_invite": True,
                         "max_devices": 3, "latency_multiplier": 1.0, "enable_checkin": False,
                         "enable_transfer": False, "email_verify": False, "recaptcha_enable": False,
                         "recaptcha_site_key": ""},
            "branding": {"app_name": "Vabrix", "primary_color": "#A855F7", "button_style": "default",
                         "home_layout": "default"},
            "subscription": {"update_interval": 3600, "formats": ["clash", "v2ray"], "auto_update": True},
            "announcement": {"id": 1, "content": "Welcome to the Vabrix demo airport.", "title": "Welcome",
                             "updated_at": now() - 600, "important": False},
        }

    def user(self, email):
        # The demo account's uuid is fixed; any other account has its own, made from its e-mail.
        if email == SECOND_EMAIL:
            return {"email": email, "uuid": "5e3d1f0a-2c4b-4d6e-8f10-a2b3c4d5e6f7", "plan_id": 2,
                    "plan": "Second Yearly", "plan_name": "Second Yearly",
                    "transfer_enable": 500 * 1024 ** 3, "u": 1 * 1024 ** 3, "d": 2 * 1024 ** 3,
                    "expired_at": now() + 86400 * 200, "balance": 4500, "avatar_url": ""}
        uid = "0b6c7e2e-8b4e-4a49-9c3d-2f0e8f6a1c55" if email == DEMO_EMAIL else \
            str(uuid.uuid5(uuid.NAMESPACE_URL, "vabrix-panel:" + email))
        return {"email": email, "uuid": uid, "plan_id": 1,
                "plan": "Demo Monthly", "plan_name": "Demo Monthly",
                "transfer_enable": 100 * 1024 ** 3, "u": 3 * 1024 ** 3, "d": 12 * 1024 ** 3,
                "expired_at": now() + 86400 * 30, "balance": 1200, "avatar_url": ""}

    def fresh_account(self):
        """The demo account as the peer starts with it: password, devices, orders, invite codes, debug tries."""
        start = Panel(self.airport_id, self.node_ports)
        for name in ("password", "devices", "orders", "invite_codes", "debug_tries", "debug_sessions",
                     "debug_events", "second_devices", "second_invite_codes"):
            setattr(self, name, getattr(start, name))


# ---------------------------------------------------------------- crypto of the query endpoint

def signing_key(master):
    return hashlib.sha256(master).hexdigest().encode("ascii")


def sign(master, ed, iv, tag, ts):
    return hmac.new(signing_key(master), (ed + iv + tag + str(ts)).encode("utf-8"), hashlib.sha256).hexdigest()


def seal(master, plaintext: bytes, ts=None):
    iv = secrets.token_bytes(12)
    out = AESGCM(master).encrypt(iv, plaintext, None)
    ed, tag = b64(out[:-16]), b64(out[-16:])
    ts = now() if ts is None else ts
    ivt = b64(iv)
    return {"encrypted_data": ed, "iv": ivt, "tag": tag, "timestamp": ts, "signature": sign(master, ed, ivt, tag, ts)}


# ---------------------------------------------------------------- HTTP handler

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VabrixTestPanel/1.0"
    panel: Panel = None

    def log_message(self, fmt, *args):
        if os.environ.get("VABRIX_PANEL_VERBOSE"):
            sys.stderr.write("[panel] " + (fmt % args) + "\n")

    # -- plumbing -----------------------------------------------------------------------
    def setup(self):
        super().setup()
        # Each answer leaves in one write (see send); without Nagle it is not held back either, so a client
        # that waits for the answer never waits for a delayed acknowledgement of an earlier segment.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, payload, content_type="application/json", headers=None):
        data = payload if isinstance(payload, (bytes, bytearray)) else json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        # The head and the body in one write: written apart, the body's segment waits on the client's delayed
        # acknowledgement of the head's.
        self._headers_buffer.append(b"\r\n")
        out = b"".join(self._headers_buffer)
        self._headers_buffer = []
        if self.command != "HEAD":
            out += data
        self.wfile.write(out)

    def send_cut(self, status, payload, keep):
        """Announces the whole body but sends only its first `keep` bytes, then closes the connection."""
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:max(0, min(keep, len(data) - 1))])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def stall(self, action, ms):
        """Holds the answer to an action for up to ms; answers False when the client went away meanwhile."""
        with self.panel.lock:
            self.panel.counters["stalled"] = self.panel.counters.get("stalled", 0) + 1
            self.panel.counters["stalled:" + action] = self.panel.counters.get("stalled:" + action, 0) + 1
        end = time.monotonic() + ms / 1000.0
        while time.monotonic() < end:
            # The client sends nothing more on this connection before its answer: anything readable is it
            # closing (or aborting) the connection.
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                self.close_connection = True
                return False
        return True

    def gate(self, route):
        """Applies the failure switches that act on every route; answers True when the request is done."""
        mode = self.panel.mode
        if mode.get("slow_ms"):
            time.sleep(float(mode["slow_ms"]) / 1000.0)
        # A connection made before `tls_fail` was switched on ends here: the next one meets the untrusted
        # certificate.
        tls_broken = mode.get("tls_fail") and self.headers.get("Host", "").rsplit(":", 1)[0] != "localhost"
        if mode.get("down") or route in mode.get("down_routes", []) or tls_broken:
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        status = mode.get("status", {}).get(route)
        if status:
            self.send(int(status), {"code": int(status), "message": "forced status"})
            return True
        form = mode.get("break", {}).get(route)
        if form:
            self.broken_answer(str(form))
            return True
        return False

    def broken_answer(self, form):
        """The ways real fronts and networks fail a request that reached them (switch `break`)."""
        self.close_connection = True
        if form == "cut":
            # Headers promise 400 bytes; the connection ends after the first 23.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "400")
            self.end_headers()
            self.wfile.write(b'{"code": 0, "encrypted_')
            self.wfile.flush()
            self.hard_close()
        elif form == "reset":
            # A reset before any answer: an abortive close sends RST instead of FIN.
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            self.hard_close(reset=True)
        elif form == "html":
            self.send(200, b"<!DOCTYPE html><html><head><title>Down for maintenance</title></head>"
                           b"<body><h1>Down for maintenance</h1><p>We'll be back shortly.</p></body></html>",
                      "text/html; charset=utf-8")
        else:
            self.send(500, {"code": 500, "message": "unknown break form %s" % form})

    def hard_close(self, reset=False):
        if not reset:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            self.connection.close()
        except OSError:
            pass

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        route = url.path
        if route == "/api/v2/bootstrap":
            return self.bootstrap()
        if route == "/api/v2/health":
            self.panel.counters["health"] += 1
            if self.gate("health"):
                return
            return self.send(200, {"status": "ok", "time": now()})
        if route == "/api/v1/client/subscribe":
            return self.subscribe(urllib.parse.parse_qs(url.query))
        if route == "/api/v1/client/subscribe/redirect":
            return self.subscribe_redirect(url.query)
        if route == "/rules/rlrb-v1.bin":
            return self.rules_blob()
        if route.startswith("/api/v2/qr-login/desktop-status/"):
            return self.qr_status(route.rsplit("/", 1)[-1])
        if route == "/__state":
            with self.panel.lock:
                return self.send(200, {"counters": self.panel.counters, "mode": self.panel.mode,
                                       "last_query": self.panel.last_query,
                                       "device_calls": self.panel.device_calls,
                                       "devices": self.panel.devices,
                                       "last_subscribe": self.panel.last_subscribe,
                                       "last_rules_auth": self.panel.last_rules_auth,
                                       "last_rules_agent": self.panel.last_rules_agent,
                                       "keys": sorted(self.panel.keys.keys()),
                                       "debug_events": list(self.panel.debug_events),
                                       "qr_inits": list(self.panel.qr_inits),
                                       "crash_reports": self.panel.crash_reports,
                                       "second_devices": self.panel.second_devices,
                                       "query_log": list(self.panel.query_log),
                                       "orders": list(self.panel.orders)})
        if route == "/":
            return self.send(200, {"service": "vabrix-test-panel"})
        self.send(404, {"code": 404, "message": "not found"})

    def do_POST(self):
        route = urllib.parse.urlsplit(self.path).path
        raw = self.body()
        if route == "/api/v2/key/register":
            return self.key_register(raw)
        if route == "/api/v2/query":
            return self.query(raw)
        if route == "/api/v2/qr-login/desktop-init":
            return self.qr_init(raw)
        if route == "/__control":
            try:
                change = json.loads(raw or b"{}")
            except ValueError:
                return self.send(400, {"message": "bad json"})
            with self.panel.lock:
                if change.get("reset"):
                    self.panel.mode = {}
                    self.panel.keys.clear()
                    self.panel.device_calls = {}
                    self.panel.query_log = []
                for k, v in change.items():
                    if k == "reset":
                        continue
                    if k == "forget_keys":
                        self.panel.keys.clear()
                        continue
                    if k == "fresh_account":
                        self.panel.fresh_account()
                        continue
                    if k == "qr_confirm":
                        # Stands in for a signed-in phone that scanned the code: the session is
                        # confirmed for the demo account ("auth.confirm_desktop" does the same), or
                        # for the account named by {"sid": ..., "email": ...}.
                        sid, mail = (v.get("sid"), v.get("email") or DEMO_EMAIL) if isinstance(v, dict) \
                            else (v, DEMO_EMAIL)
                        entry = self.panel.qr_sessions.get(str(sid))
                        if entry is not None:
                            entry["confirmed_by"] = mail
                        continue
                    if v is None:
                        self.panel.mode.pop(k, None)
                    else:
                        self.panel.mode[k] = v
            return self.send(200, {"mode": self.panel.mode})
        self.send(404, {"code": 404, "message": "not found"})

    # -- bootstrap ------------------------------------------------------------------------
    def bootstrap(self):
        self.panel.counters["bootstrap"] += 1
        if self.gate("bootstrap"):
            return
        mode = self.panel.mode
        if mode.get("bootstrap_code"):
            return self.send(200, {"code": int(mode["bootstrap_code"]), "message": "refused"})
        airport = self.headers.get("X-Airport-ID", "")
        if airport != self.panel.airport_id:
            return self.send(200, {"code": 4001, "message": "invalid airport"})
        self.send(200, {"code": 0, "message": "ok", "data": self.panel.config()})

    # -- key exchange ---------------------------------------------------------------------
    def key_register(self, raw):
        p = self.panel
        p.counters["key_register"] += 1
        if self.gate("key_register"):
            return
        with p.lock:
            if p.mode.get("key_429", 0) > 0:
                p.mode["key_429"] -= 1
                return self.send(429, {"code": 429, "message": "slow down"})
        try:
            req = json.loads(raw)
            device_id = req["device_id"]
            public_der = unb64(req["public_key"])
            pub = serialization.load_der_public_key(public_der)
            if not isinstance(pub, rsa.RSAPublicKey):
                raise ValueError("not RSA")
            int(req["timestamp"])
        except (KeyError, ValueError, TypeError) as e:
            return self.send(200, {"code": 4001, "message": "invalid request: %s" % e})
        if not device_id:
            return self.send(200, {"code": 4001, "message": "device_id required"})
        cred = req.get("refresh_credential")
        with p.lock:
            if cred is not None and (p.mode.get("reject_refresh_credential") or cred not in p.refresh_credentials):
                return self.send(200, {"code": 4007, "message": "invalid refresh credential"})
            master = secrets.token_bytes(32)
            key_id = "k_" + secrets.token_hex(8)
            p.keys[key_id] = master
            new_cred = "rc_" + secrets.token_hex(16)
            p.refresh_credentials.add(new_cred)
        enc = pub.encrypt(master, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
        data = {"encrypted_key": b64(enc), "key_id": key_id, "expires_at": now() + 86400 * 7,
                "refresh_credential": new_cred}
        if p.mode.get("service_config"):
            data["service_config"] = p.mode["service_config"]
        self.send(200, {"code": 0, "message": "ok", "data": data})

    # -- encrypted query --------------------------------------------------------------------
    def query(self, raw):
        p = self.panel
        p.counters["query"] += 1
        if self.gate("query"):
            return
        key_id = self.headers.get("X-Key-ID", "")
        with p.lock:
            if p.mode.get("key_expired_once"):
                p.mode.pop("key_expired_once")
                p.keys.pop(key_id, None)
            master = p.keys.get(key_id)
        if master is None:
            return self.send(200, {"code": 1001, "message": "unknown key id"})
        try:
            body = json.loads(raw)
            ed, iv, tag, ts, sig = body["encrypted_data"], body["iv"], body["tag"], body["timestamp"], body["signature"]
            if not isinstance(ts, int):
                raise ValueError("timestamp must be an integer")
        except (KeyError, ValueError, TypeError) as e:
            return self.send(200, {"code": 4001, "message": "invalid body: %s" % e})
        if not hmac.compare_digest(sign(master, ed, iv, tag, ts), str(sig)):
            return self.send(200, {"code": 1003, "message": "bad request signature"})
        # switch: the panel's clock this many seconds ahead of the client's (a client clock off by a day)
        if abs(now() + int(p.mode.get("clock_skew_s", 0)) - ts) > TIMESTAMP_WINDOW:
            return self.send(200, {"code": 1003, "message": "request timestamp outside the window"})
        try:
            plain = AESGCM(master).decrypt(unb64(iv), unb64(ed) + unb64(tag), None)
            env = json.loads(plain.decode("utf-8"))
        except Exception as e:  # noqa: BLE001 - any failure of the envelope is the client's fault
            return self.send(200, {"code": 1004, "message": "cannot decrypt: %s" % type(e).__name__})
        with p.lock:
            p.last_query = env
        if not isinstance(env, dict) or env.get("v") != 2 or not isinstance(env.get("a"), str):
            return self.send(200, {"code": 4001, "message": "bad envelope"})
        action = env["a"]
        device_header = self.headers.get("X-Device-ID", "")
        with p.lock:
            # The device actions carry no session: they act for the account the device is registered to,
            # as that stands when the request arrives.
            account = p.sessions.get(env.get("s") or "")
            if action == "device.register":
                # Takes effect when it arrives, as on a real panel; a held answer only comes back late.
                params = env.get("p") if isinstance(env.get("p"), dict) else {}
                owner = next((m for m in (DEMO_EMAIL, SECOND_EMAIL) if p.user(m)["uuid"] == params.get("user_id")),
                             None)
                if owner and params.get("device_id"):
                    p.device_owner[params["device_id"]] = owner
            if account is None and action in p.DEVICE_ACTIONS:
                account = p.device_owner.get(device_header)
            self.arrival_account = account
            p.query_log.append({"a": action, "account": account or "", "token": bool(env.get("s"))})
            del p.query_log[:-1000]
        stall_ms = p.mode.get("stall_actions", {}).get(action)
        if stall_ms and not self.stall(action, float(stall_ms)):
            return
        with p.lock:
            p.counters["answered_after_stall:" + action] = p.counters.get("answered_after_stall:" + action, 0) + (
                1 if stall_ms else 0)
        p.record_device_call(action, env.get("p") or {}, device_header)
        kicked = p.kick_reply(action, device_header)
        if kicked and kicked[0] == "outer":
            return self.send(200, kicked[1])
        self.device_header = device_header
        outer = p.mode.get("outer_code", {}).get(action) or p.mode.get("outer_code", {}).get("*")
        if outer:
            return self.send(200, {"code": int(outer), "message": "forced outer code %s" % outer})
        inner = p.mode.get("inner_code", {}).get(action) or p.mode.get("inner_code", {}).get("*")
        if inner:
            reply = {"c": int(inner), "m": "forced inner code %s" % inner, "d": None}
        elif kicked:
            reply = kicked[1]
        else:
            try:
                reply = self.dispatch(action, env.get("p") or {}, env.get("s"))
            except Exception as e:  # noqa: BLE001 - a broken action must not take the peer down
                reply = {"c": 500, "m": "panel error: %s" % e, "d": None}
        ts_out = now() - 400 if p.mode.get("expired_timestamp") else now()
        plaintext = json.dumps(reply, ensure_ascii=False).encode("utf-8")
        deep = p.mode.get("deep_actions", {}).get(action)
        if isinstance(deep, int) and deep > 0:
            # A reply whose data nests that many arrays deep (written out by hand: json.dumps recurses).
            plaintext = b'{"c":0,"m":"ok","d":{"raw":"","deep":' + b"[" * deep + b"]" * deep + b"}}"
        sealed = seal(master, plaintext, ts_out)
        if p.mode.get("bad_signature"):
            sealed["signature"] = "0" * 64
        if p.mode.get("unsigned"):
            sealed.pop("signature")
        if p.mode.get("tamper"):
            raw_ct = bytearray(unb64(sealed["encrypted_data"]) or b"\0")
            raw_ct[0] ^= 1
            sealed["encrypted_data"] = b64(bytes(raw_ct))
            sealed["signature"] = sign(master, sealed["encrypted_data"], sealed["iv"], sealed["tag"], sealed["timestamp"])
        cut = p.mode.get("truncate_actions", {}).get(action)
        if isinstance(cut, dict):
            # {"bytes": n, "times": k}: only the next k answers are cut, the ones after are whole.
            with p.lock:
                left = int(cut.get("times", 1))
                if left <= 1:
                    p.mode["truncate_actions"].pop(action, None)
                else:
                    cut["times"] = left - 1
            cut = cut.get("bytes", 0)
        if cut is not None:
            return self.send_cut(200, dict({"code": 0}, **sealed), int(cut))
        self.send(200, dict({"code": 0}, **sealed))

    def dispatch(self, action, params, session):
        p = self.panel
        ok = lambda d=None: {"c": 0, "m": "ok", "d": d}  # noqa: E731
        fail = lambda c, m: {"c": c, "m": m, "d": None}  # noqa: E731
        public = {"auth.login", "auth.register", "auth.send_verify", "auth.forget", "auth.token_login",
                  "airport.2fa_verify", "debug.log", "device.register", "device.list", "device.remove",
                  "device.heartbeat", "device.event", "device.events", "device.crash_report", "device.checkin",
                  "mw.addresses", "airport.config", "app.check_update"}
        account = getattr(self, "arrival_account", None)
        email = None
        if action not in public:
            email = account
            if email is None:
                return fail(2002, "not logged in")

        def login_reply(mail):
            if "login_data" in p.mode:  # a sign-in answer of the test's own shape
                return ok(p.mode["login_data"])
            token = "st_" + secrets.token_hex(16)
            with p.lock:
                p.sessions[token] = mail
                # The device signing in acts for that account from now on.
                if getattr(self, "device_header", ""):
                    p.device_owner[self.device_header] = mail
            return ok({"s": token, "u": p.user(mail), "caps": {"qr_login": True, "desktop_confirm": True,
                                                         "coupon_check": True, "order_cancel": True,
                                                         "change_pwd": True}})

        if action == "auth.login":
            if params.get("e") == DEMO_EMAIL and params.get("k") == p.password:
                return login_reply(DEMO_EMAIL)
            if params.get("e") == SECOND_EMAIL and params.get("k") == SECOND_PASSWORD:
                return login_reply(SECOND_EMAIL)
            return fail(4001, "邮箱或密码错误")
        if action == "auth.register":
            if not params.get("e") or not params.get("k"):
                return fail(4001, "email and password required")
            return login_reply(params["e"])
        if action in ("auth.send_verify", "auth.forget"):
            return ok({})
        if action == "auth.token_login":
            if not str(params.get("token", "")).startswith("qr_"):
                return fail(4001, "invalid token")
            r = login_reply(DEMO_EMAIL)
            r["d"]["refresh_credential"] = "rc_" + secrets.token_hex(16)
            with p.lock:
                p.refresh_credentials.add(r["d"]["refresh_credential"])
            return r
        if action == "auth.confirm_desktop":
            sid = str(params.get("sid", ""))
            with p.lock:
                entry = p.qr_sessions.get(sid)
                if entry is None:
                    return fail(4004, "qr session not found")
                entry["confirmed_by"] = email
            return ok({})
        if action == "auth.logout":
            with p.lock:
                p.sessions.pop(session, None)
                p.device_owner.pop(getattr(self, "device_header", ""), None)
            return ok({})
        if action == "user.info":
            return ok({"u": p.user(email)})
        if action == "user.sub":
            return ok(p.user_sub(email))
        if action == "user.routing_rules":
            return ok(p.rules_manifest(params))
        if action == "user.change_pwd":
            if params.get("old_password") != p.password:
                return fail(4001, "旧密码错误")
            p.password = params.get("new_password") or p.password
            return ok({})
        if action == "plan.list":
            return ok({"items": list(DEMO_PLANS)})
        if action == "plan.order":
            plan = next((x for x in DEMO_PLANS if x["id"] == params.get("pid")), None)
            period = str(params.get("period", ""))
            price = plan.get(period) if plan else None
            if not isinstance(price, int) or price <= 0:
                return fail(4001, "该周期不可购买")
            coupon = params.get("coupon")
            if coupon is not None:
                if coupon not in DEMO_COUPONS:
                    return fail(4001, "优惠券无效")
                price = price_with_coupon(price, DEMO_COUPONS[coupon])
            trade = "2026%011d" % secrets.randbelow(10 ** 11)
            with p.lock:
                p.orders.insert(0, {"trade_no": trade, "plan_id": plan["id"],
                                    "plan": {"id": plan["id"], "name": plan["name"]}, "period": period,
                                    "total_amount": price, "status": 0, "created_at": now()})
            return ok({"oid": trade})
        if action == "plan.pay":
            oid = str(params.get("oid", ""))
            with p.lock:
                order = next((o for o in p.orders if o["trade_no"] == oid), None)
                if order is None or order["status"] != 0:
                    return fail(4001, "订单不可支付")
                if params.get("mid") == -1:
                    if order["total_amount"] > p.user(email)["balance"]:
                        return fail(4001, "余额不足")
                    # "pay_balance_leaves_pending": the reply says nothing is left to pay, but the
                    # order stays pending (the client must not take that as paid).
                    if not p.mode.get("pay_balance_leaves_pending"):
                        order["status"] = 3
                    return ok({"url": ""})
                if params.get("mid") not in (m["id"] for m in DEMO_PAY_METHODS):
                    return fail(4001, "支付方式不存在")
            url = p.mode.get("pay_url")
            return ok({"url": url if url is not None else p.base_url + "/pay/" + oid + "?from=demo&amp=1"})
        if action == "pay.methods":
            if p.mode.get("pay_methods_fail"):
                return fail(5000, "payment gateway unavailable")
            return ok({"items": list(DEMO_PAY_METHODS)})
        if action == "coupon.check":
            if params.get("code") in DEMO_COUPONS:
                return ok(dict(DEMO_COUPONS[params.get("code")]))
            return fail(4001, "优惠券无效")
        if action == "order.list":
            with p.lock:
                return ok({"items": list(p.orders)})
        if action == "order.cancel":
            with p.lock:
                for o in p.orders:
                    if o["trade_no"] == params.get("oid") and o["status"] == 0:
                        o["status"] = 2
                        return ok({})
            return fail(4001, "order cannot be cancelled")
        if action == "notice.list":
            if p.mode.get("notice_fail"):
                return fail(5000, "notice service unavailable")
            return ok({"items": [
                {"id": 3, "title": "Maintenance", "content":
                    "# Maintenance\nNodes restart on **Sunday**.\n\n- Tokyo 02:00\n- Frankfurt 03:00\n\n"
                    "Status: [status page](https://status.vabrix.test/maintenance)",
                 "created_at": now() - 7200, "updated_at": now() - 7200},
                {"id": 2, "title": "New plans", "content":
                    "<h3>Pro plan</h3><p>Now with <strong>500 GB</strong> and <a href=\"https://vabrix.test/plans\">"
                    "new prices</a>.</p><img src=\"http://127.0.0.1:9/tracker.png\">",
                 "createdAt": now() - 86400 * 3, "updated_at": None},
                # One malformed item: the client skips it and keeps the others.
                {"id": "not-a-number", "title": "Broken", "content": "skipped"},
                {"id": 1, "title": "Welcome", "content": "Welcome to the demo airport.",
                 "created_at": now() - 86400 * 30, "updated_at": now() - 86400 * 30},
            ] + list(p.mode.get("notices_extra") or [])})  # switch: more items after the demo ones
        if action == "invite.info":
            if p.mode.get("invite_fail"):
                return fail(5000, "invite service unavailable")
            with p.lock:
                codes = list(p.second_invite_codes if email == SECOND_EMAIL else p.invite_codes)
                info = {"codes": codes, "code": codes[0]["code"] if codes else "",
                        "count": len(codes), "invite_num": 2, "commission": 320, "payback_sum": 640}
                # Only a backend that reports them sends the rate and the pending commission.
                if p.mode.get("invite_figures", True):
                    info["commission_rate"] = 20
                    info["commission_pending"] = 150
                return ok(info)
        if action == "invite.generate":
            code = secrets.token_hex(4).upper()
            with p.lock:
                target = p.second_invite_codes if email == SECOND_EMAIL else p.invite_codes
                target.insert(0, {"code": code, "status": 0, "pv": 0})  # the newest code comes first
            return ok({"code": code})
        if action == "device.register":
            did = params.get("device_id") or ""
            if not did:
                return fail(4001, "device_id required")
            with p.lock:
                mine = p.devices_of(account)
                known = [d for d in mine if d["device_id"] == did]
                if not known and len(mine) >= 3 and p.mode.get("enforce_device_limit"):
                    return fail(3001, "device limit reached")
                if not known:
                    mine.append({"device_id": did, "device_name": params.get("device_name", ""),
                                 "device_type": params.get("device_type", "windows"),
                                 "last_active": now(), "is_current": True})
                devices = list(mine)
            return ok({"device_id": did, "registered_at": now(), "max_devices": 3,
                       "current_devices": len(devices), "unlimited": False, "devices": devices})
        if action == "device.heartbeat":
            return p.heartbeat_reply(getattr(self, "device_header", ""))
        if action == "device.list":
            with p.lock:
                return ok({"max_devices": 3, "unlimited": False, "devices": list(p.devices_of(account))})
        if action == "device.remove":
            with p.lock:
                mine = p.devices_of(account)
                before = len(mine)
                p.set_devices_of(account, [d for d in mine if d["device_id"] != params.get("target_device_id")])
                removed = before != len(p.devices_of(account))
            return ok({}) if removed else fail(3003, "device not found")
        if action == "device.event":
            return ok({})
        if action == "device.events":
            return ok({"inserted": len(params.get("events") or [])})
        if action == "device.crash_report":
            with p.lock:
                p.crash_reports.append(params)
            return ok({})
        if action == "mw.addresses":
            return ok({"addresses": p.mode.get("mw_addresses", [p.base_url])})
        if action == "app.check_update":
            reply = {"has_update": bool(p.mode.get("has_update")), "force_update": False,
                     "version_code": 262 if p.mode.get("has_update") else 261, "download_urls": []}
            reply.update(p.mode.get("update_extra") or {})  # switch: a test's version, notes and links
            return ok(reply)
        if action == "airport.2fa_verify":
            if str(params.get("code", "")) == "246810":
                token = "%d.%s.%s" % (now() + 600, secrets.token_hex(4), secrets.token_hex(8))
                with p.lock:
                    p.debug_tries = 5
                return ok({"valid": True, "debug_token": token, "expires_in": 600})
            with p.lock:
                p.debug_tries = max(0, p.debug_tries - 1)
                tries = p.debug_tries
            return ok({"valid": False, "remaining_tries": tries})
        if action == "debug.log":
            # Remote debug logging per token: "enable" starts it, "tail" answers its lines (4003 for a
            # token that is not logging), "disable" ends it. Switch "debug_enable_4003": n answers
            # the next n enables with 4003.
            act = params.get("action")
            token = str(params.get("debug_token", ""))
            with p.lock:
                if act == "enable":
                    if p.mode.get("debug_enable_4003", 0) > 0:
                        p.mode["debug_enable_4003"] -= 1
                        return fail(4003, "debug token rejected")
                    p.debug_sessions[token] = ["[panel] debug logging enabled"]
                    p.debug_events.append("enable")
                    return ok({"ok": True})
                if act == "disable":
                    p.debug_sessions.pop(token, None)
                    p.debug_events.append("disable")
                    return ok({"ok": True})
                if act == "tail":
                    lines = p.debug_sessions.get(token)
                    if lines is None:
                        return fail(4003, "debug token rejected")
                    lines.append("[panel] tail %d" % len(lines))
                    p.debug_events.append("tail")
                    return ok({"logs": list(lines)})
            return fail(4001, "Invalid parameters: action")
        return fail(4001, "unknown action " + action)

    # -- desktop QR login (plain JSON, no envelope encryption) ----------------------------------
    def qr_init(self, raw):
        p = self.panel
        if self.gate("qr_init"):
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return self.send(400, {"code": 400, "message": "bad json"})
        if not body.get("device_id") or not body.get("airport_id"):
            return self.send(200, {"code": 4001, "message": "airport_id and device_id required"})
        sid = "qs_" + secrets.token_hex(8)
        with p.lock:
            p.qr_sessions[sid] = {"device_id": body["device_id"], "created": now(), "confirmed_by": None}
            p.qr_inits.append({"device_id": body.get("device_id"), "device_name": body.get("device_name"),
                               "platform": body.get("platform")})
        self.send(200, {"code": 0, "message": "ok", "data": {
            "sid": sid, "qr_content": "korvalenx://qr-login?sid=" + sid, "expires_in_seconds": 180}})

    def qr_status(self, sid):
        p = self.panel
        if self.gate("qr_status"):
            return
        with p.lock:
            entry = p.qr_sessions.get(sid)
            if entry is None:
                return self.send(200, {"code": 0, "data": {"status": "not_found"}})
            if now() - entry["created"] > 180:
                return self.send(200, {"code": 0, "data": {"status": "expired"}})
            mail = entry["confirmed_by"]
        if mail is None:
            return self.send(200, {"code": 0, "data": {"status": "pending"}})
        token = "st_" + secrets.token_hex(16)
        with p.lock:
            p.sessions[token] = mail
            p.qr_sessions.pop(sid, None)
        self.send(200, {"code": 0, "data": {"status": "confirmed", "session_token": token, "user_info": p.user(mail)}})

    # -- subscription download ----------------------------------------------------------------
    def subscribe(self, query):
        p = self.panel
        p.counters["subscribe"] += 1
        if self.gate("subscribe"):
            return
        with p.lock:
            if p.mode.get("subscribe_429", 0) > 0:
                p.mode["subscribe_429"] -= 1
                return self.send(429, {"message": "rate limited"})
        with p.lock:
            p.last_subscribe = {"cookie": self.headers.get("Cookie"), "user_agent": self.headers.get("User-Agent"),
                                "if_none_match": self.headers.get("If-None-Match")}
        if (query.get("token") or [""])[0] != "demo-sub-token":
            return self.send(403, {"message": "bad token"})
        body, ctype = p.subscription_text((query.get("flag") or [""])[0])
        etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
        if self.headers.get("If-None-Match") == etag and not p.mode.get("ignore_etag"):
            self.send_response(304)
            self.send_header("ETag", etag)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        info = "upload=%d; download=%d; total=%d; expire=%d" % (3 * 1024 ** 3, 12 * 1024 ** 3, 100 * 1024 ** 3,
                                                              now() + 86400 * 30)
        self.send(200, body, ctype, {"ETag": etag, "Subscription-Userinfo": info})

    def subscribe_redirect(self, query):
        """A moved subscription: 302 to the download route with the same query."""
        self.panel.counters["subscribe_redirect"] = self.panel.counters.get("subscribe_redirect", 0) + 1
        self.send_response(302)
        self.send_header("Location", "/api/v1/client/subscribe?" + query)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def rules_blob(self):
        p = self.panel
        p.counters["rules_blob"] += 1
        auth = self.headers.get("Authorization", "")
        with p.lock:
            p.last_rules_auth = auth
            p.last_rules_agent = self.headers.get("User-Agent", "")
        if self.gate("rules_blob"):
            return
        with p.lock:
            known = auth.startswith("Bearer ") and auth[7:] in p.sessions
        if not known and not p.mode.get("rules_open"):
            return self.send(401, {"message": "unauthorized"})
        blob = p.rules_blob_bytes()
        if p.mode.get("rules_corrupt"):
            blob = blob[:-1] + bytes([blob[-1] ^ 1])
        headers = {}
        header_sha = p.mode.get("rules_header_sha", hashlib.sha256(blob).hexdigest().upper())
        if header_sha != "":
            headers["x-rlrb-sha256"] = header_sha
        self.send(200, blob, "application/vnd.korvalen.rules+bin", headers)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    ap.add_argument("--airport-id", default=DEFAULT_AIRPORT)
    ap.add_argument("--node-ports", default="20001,20002,20003",
                    help="loopback ports of the demo subscription's three nodes")
    args = ap.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)

    panel = Panel(args.airport_id, [int(x) for x in args.node_ports.split(",")][:3])
    Handler.panel = panel
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    scheme = "http"
    if not args.plain:
        ctx = make_tls(args.state_dir)
        # Switch `tls_fail`: the handshake presents a certificate of a CA nobody trusts. The test's own
        # control calls name the server "localhost" and keep the trusted one, so the switch can be undone.
        untrusted = make_untrusted_tls(os.path.join(args.state_dir, "untrusted"))

        def choose_certificate(sslobj, server_name, _ctx):
            if panel.mode.get("tls_fail") and server_name != "localhost":
                sslobj.context = untrusted
        ctx.sni_callback = choose_certificate
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    panel.base_url = "%s://127.0.0.1:%d" % (scheme, port)
    tmp = os.path.join(args.state_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, os.path.join(args.state_dir, "port"))
    sys.stderr.write("[panel] listening on %s\n" % panel.base_url)
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
