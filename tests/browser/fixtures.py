"""Fixtures of the browser tests: a real drop server of the tests' own, a
sealer written apart from the product (for the payloads no `ombrix send`
makes), and a headless Chromium that keeps its network and console logs."""

import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def wait_for(what, check, timeout=20.0, interval=0.02):
    """Returns check()'s first true value; raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


# ---- The key proof and the envelope, from their definitions ----

def download_proof(key):
    """P = HKDF-SHA256(key, empty salt, "ombrix download proof"), 32 bytes."""
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"", info=b"ombrix download proof").derive(key)


def b64url(data):
    return base64.urlsafe_b64encode(data).decode()


def verifier_text(key):
    return b64url(hashlib.sha256(download_proof(key)).digest())


def json_string(s):
    """The inside of a JSON string, escaped the way the payload writer does."""
    out = []
    for ch in s:
        c = ord(ch)
        simple = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
        if ch in simple:
            out.append(simple[ch])
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    return "".join(out)


def payload(name, data):
    text = '{"filename":"' + json_string(name) + '","data":"' + base64.b64encode(data).decode() + '"}'
    return text.encode()


def seal(plain, key):
    nonce = os.urandom(12)
    return b64url(nonce + AESGCM(key).encrypt(nonce, plain, None))


def envelope_length(name, size):
    """Length of the envelope text of a file of `size` bytes named `name`."""
    json_len = len(payload(name, b"")) + (size + 2) // 3 * 4
    return (json_len + 28 + 2) // 3 * 4


# ---- The server ----

class DropServer:
    """`ombrix server` on port "0" in a temporary directory."""

    def __init__(self, binary, max_file_size=10485760):
        self.dir = tempfile.mkdtemp(prefix="ombrix-browser-")
        self.store = os.path.join(self.dir, "store")
        os.mkdir(self.store)
        config = os.path.join(self.dir, "ombrix.json")
        with open(config, "w") as f:
            json.dump({"port": "0", "storage_path": self.store, "max_file_size": max_file_size,
                       "retention": "24h"}, f)
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.proc = subprocess.Popen([binary, "server", "-config", config], cwd=self.dir,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        wait_for("the start-up line", lambda: "listening on" in self.log() or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise RuntimeError("server ended at start-up:\n" + self.log())
        self.port = wait_for("the listening socket", self._bound_port, timeout=10)
        self.url = "http://127.0.0.1:%d" % self.port

    def _bound_port(self):
        """The port this process listens on. The start-up line names the
        configured port, which is "0" here, so the kernel's socket table is
        asked which port the server's own listening socket got."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        try:
            for fd in os.listdir(fd_dir):
                m = re.match(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, fd)))
                if m:
                    inodes.add(m.group(1))
        except OSError:
            return None
        for table in ("/proc/net/tcp6", "/proc/net/tcp"):
            try:
                lines = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                # local address, state 0A (listening), inode
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].rsplit(":", 1)[1], 16)
        return None

    def log(self):
        text = ""
        for path in (self.out_path, self.err_path):
            with open(path, "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def items(self):
        return sorted(n for n in os.listdir(self.store) if not n.startswith("."))

    def has_item(self, item_id):
        return os.path.exists(os.path.join(self.store, item_id))

    def upload(self, envelope_text, key=None):
        """POSTs an envelope (text) or any body (bytes) as any client would;
        returns the identifier."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        binary = isinstance(envelope_text, bytes)
        headers = {"Content-Type": "application/octet-stream" if binary else "text/plain"}
        if key is not None:
            headers["Ombrix-Verifier"] = verifier_text(key)
        conn.request("POST", "/upload", body=envelope_text if binary else envelope_text.encode(), headers=headers)
        reply = conn.getresponse()
        body = reply.read().decode()
        conn.close()
        if reply.status != 200:
            raise AssertionError("upload refused: %d %s" % (reply.status, body))
        return body

    def head(self, item_id, key):
        """The status of a HEAD of the item with the key's proof: 200 while it is there."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("HEAD", "/download/" + item_id, headers={"Ombrix-Proof": b64url(download_proof(key))})
        reply = conn.getresponse()
        reply.read()
        conn.close()
        return reply.status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- The browser ----

class Browser:
    """Headless Chromium from the distribution, driven through chromedriver,
    with its own profile, a download directory and the DevTools network log."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="ombrix-chromium-")
        self.downloads = tempfile.mkdtemp(prefix="ombrix-downloads-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.requests = []   # every request seen: {"url", "method", "headers", "post"}
        self.responses = {}  # url -> headers of its last response
        self.console = []    # console messages

    def drain(self):
        """Moves new network and console events into the logs; returns the new requests."""
        new = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            method, params = message.get("method"), message.get("params", {})
            if method == "Network.requestWillBeSent":
                r = params["request"]
                new.append({"url": r["url"], "method": r["method"], "headers": r.get("headers", {}),
                            "post": r.get("postData", "")})
            elif method == "Network.requestWillBeSentExtraInfo":
                new.append({"url": "", "method": "", "headers": params.get("headers", {}), "post": ""})
            elif method == "Network.responseReceived":
                self.responses[params["response"]["url"]] = params["response"].get("headers", {})
        self.requests += new
        self.console += [e.get("message", "") for e in self.driver.get_log("browser")]
        return new

    def el(self, element_id):
        return self.driver.find_element("id", element_id)

    def visible(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return !!e && !e.closest('[hidden]');", element_id)

    def text(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent;", element_id)

    def open(self, url):
        """A fresh load of `url`, never a same-document jump."""
        self.driver.get("about:blank")
        self.driver.get(url)
        wait_for("the page's script", lambda: self.driver.execute_script(
            "return document.readyState === 'complete';"))

    def downloaded(self, before, timeout=20):
        """The one file that appeared in the download directory since `before`."""
        def done():
            names = set(os.listdir(self.downloads)) - before
            if names and not any(n.endswith(".crdownload") for n in names):
                return sorted(names)
            return None
        names = wait_for("a finished download", done, timeout)
        if len(names) != 1:
            raise AssertionError("expected one download, got %r" % names)
        return names[0]

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
            shutil.rmtree(self.downloads, ignore_errors=True)


# ---- Another origin ----

class OtherOrigin:
    """A web server of another site (127.0.0.2, where the drop is on
    127.0.0.1) that serves one page, `html`, at /; for pages that try to use
    a visitor's browser against the drop."""

    def __init__(self, html):
        import http.server
        import threading

        body = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass  # the test reads the drop's log, not this one

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        self.url = "http://127.0.0.2:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
