#!/usr/bin/env python3
"""Checks the local panel on its own: starts it over TLS, runs the key exchange and a signed query round trip,
and the failure switches the client's tests rely on. Exit status 0 when every check holds."""

import base64
import hashlib
import hmac
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
import urllib.error

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
AIRPORT = "AIRPORT_7B3D90A4E615"


def main():
    state = tempfile.mkdtemp(prefix="panel-selftest-")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "panel.py"), "--state-dir", state],
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(os.path.join(state, "port")):
                break
            time.sleep(0.1)
        port = int(open(os.path.join(state, "port")).read())
        base = "https://127.0.0.1:%d" % port
        ctx = ssl.create_default_context(cafile=os.path.join(state, "ca.pem"))

        def call(path, body=None, headers=None):
            data = None if body is None else json.dumps(body).encode()
            req = urllib.request.Request(base + path, data=data, headers=dict({"Content-Type": "application/json"}, **(headers or {})))
            try:
                with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                    return r.status, r.read(), r.headers
            except urllib.error.HTTPError as e:
                return e.code, e.read(), e.headers

        st, body, _ = call("/api/v2/bootstrap", headers={"X-Airport-ID": AIRPORT})
        assert st == 200 and json.loads(body)["code"] == 0, body
        st, body, _ = call("/api/v2/bootstrap", headers={"X-Airport-ID": "OTHER"})
        assert json.loads(body)["code"] == 4001

        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        reg = {"device_id": "selftest", "public_key": base64.b64encode(spki).decode(), "client_version": "1.3.13",
               "platform": "windows", "timestamp": int(time.time())}
        st, body, _ = call("/api/v2/key/register", reg)
        data = json.loads(body)["data"]
        master = key.decrypt(base64.b64decode(data["encrypted_key"]),
                             padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
        assert len(master) == 32
        sk = hashlib.sha256(master).hexdigest().encode()

        def query(action, params, session=None, key_id=data["key_id"]):
            env = {"v": 2, "a": action, "p": params, "s": session, "t": int(time.time())}
            iv = os.urandom(12)
            out = AESGCM(master).encrypt(iv, json.dumps(env).encode(), None)
            ed, tag, ivt = base64.b64encode(out[:-16]).decode(), base64.b64encode(out[-16:]).decode(), base64.b64encode(iv).decode()
            ts = int(time.time())
            sig = hmac.new(sk, (ed + ivt + tag + str(ts)).encode(), hashlib.sha256).hexdigest()
            st, body, _ = call("/api/v2/query", {"encrypted_data": ed, "iv": ivt, "tag": tag, "timestamp": ts, "signature": sig},
                               {"X-Key-ID": key_id, "X-Airport-ID": AIRPORT, "X-Device-ID": "selftest"})
            outer = json.loads(body)
            if outer.get("code"):
                return outer
            exp = hmac.new(sk, (outer["encrypted_data"] + outer["iv"] + outer["tag"] + str(outer["timestamp"])).encode(),
                           hashlib.sha256).hexdigest()
            assert exp == outer["signature"], "reply signature"
            plain = AESGCM(master).decrypt(base64.b64decode(outer["iv"]),
                                           base64.b64decode(outer["encrypted_data"]) + base64.b64decode(outer["tag"]), None)
            return json.loads(plain)

        r = query("auth.login", {"e": "demo@vabrix.test", "k": "demo-password-1"})
        assert r["c"] == 0 and r["d"]["s"], r
        token = r["d"]["s"]
        assert query("user.info", {}, token)["d"]["u"]["email"] == "demo@vabrix.test"
        assert query("user.info", {}, None)["c"] == 2002
        sub = query("user.sub", {}, token)["d"]["raw"]
        assert query("auth.login", {"e": "demo@vabrix.test", "k": "wrong"})["c"] != 0
        assert query("user.info", {}, token, key_id="nope")["code"] == 1001

        man = query("user.routing_rules", {"accept_formats": ["rlrb-v1", "json"]}, token)["d"]
        st, blob, hdr = call(man["url"].replace(base, ""), headers={"Authorization": "Bearer " + token})
        assert st == 200 and blob[:4] == b"RLRB" and hashlib.sha256(blob).hexdigest() == man["sha256"]
        assert hdr["x-rlrb-sha256"].lower() == man["sha256"]

        # "raw" is the subscription's own text; the download route serves the stored-URL path.
        assert "trojan://" in base64.b64decode(sub).decode("utf-8"), sub
        assert isinstance(query("user.sub", {}, token)["d"]["subscription_version"], str)
        assert isinstance(query("user.info", {}, token)["d"]["u"]["plan"], str)
        dl = "/api/v1/client/subscribe?token=demo-sub-token"
        st, body, hdr = call(dl)
        assert st == 200 and b"trojan://" in base64.b64decode(body)
        st, _, _ = call(dl, headers={"If-None-Match": hdr["ETag"]})
        assert st == 304
        st, body, _ = call("/api/v1/client/subscribe/redirect?token=demo-sub-token")  # followed
        assert st == 200 and b"trojan://" in base64.b64decode(body), st

        call("/__control", {"outer_code": {"user.info": 3002}})
        assert query("user.info", {}, token)["code"] == 3002
        call("/__control", {"outer_code": None, "inner_code": {"user.info": 3001}})
        assert query("user.info", {}, token)["c"] == 3001
        call("/__control", {"inner_code": None, "status": {"query": 503}})
        st, _, _ = call("/api/v2/query", {})
        assert st == 503
        call("/__control", {"status": None, "key_429": 1})
        st, _, _ = call("/api/v2/key/register", reg)
        assert st == 429
        call("/__control", {"key_429": None, "sub_nodes": 1000})
        links = base64.b64decode(query("user.sub", {}, token)["d"]["raw"]).decode().splitlines()
        assert len(links) == 1000 and all(l.startswith("vless://") and "@127.0.0.1:" in l for l in links)
        call("/__control", {"sub_nodes": None, "login_data": {}})
        r = query("auth.login", {"e": "demo@vabrix.test", "k": "demo-password-1"})
        assert r["c"] == 0 and r["d"] == {}, r
        call("/__control", {"login_data": None})
        assert query("device.crash_report", {"crash_type": "selftest"})["c"] == 0
        st, body, _ = call("/__state")
        assert json.loads(body)["crash_reports"][-1]["crash_type"] == "selftest"
        print("panel selftest: ok")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # The state folder holds the panel's TLS private key: nothing of it may stay behind.
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
