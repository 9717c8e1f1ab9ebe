#!/usr/bin/python3
"""The browser page as a person uses it: headless Chromium against a real
`ombrix server` on loopback, with the real `ombrix send` and `ombrix get`.

    browser_test.py --binary build/ombrix --out build/browser [-k NAME]

Builds nothing. Screenshots go into --out. Prints one line per test and a
closing line "N passed, N failed"; exits 1 when any test failed."""

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import Browser, DropServer, b64url, download_proof, envelope_length, payload, seal, wait_for  # noqa: E402

# Large enough for a stream of a 1 GiB file.
BIG_LIMIT = 1100 * 1000 * 1000
GIB = 1 << 30
HEAP_BOUND = 64 << 20
STREAM_FORM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "interop", "stream_form.py")

PHONE = (390, 844)
DESKTOP = (1280, 900)


class Run:
    """What the tests share: the binary, one server, one browser, and every
    key used, so that the last test can look for them in every request."""

    def __init__(self, binary, out):
        self.binary, self.out = binary, out
        self.server = DropServer(binary)
        self.big = None  # a server that takes 1 GiB drops, started when a test needs it
        self.browser = Browser()
        self.keys = []

    def big_server(self):
        if self.big is None:
            self.big = DropServer(self.binary, max_file_size=BIG_LIMIT)
        return self.big

    def send_cli(self, name, data, stream=False, server=None):
        """`ombrix send` of a file (`data` bytes, or None for a file already
        at `name`); returns (id, key text)."""
        if data is None:
            path = name
        else:
            path = os.path.join(tempfile.mkdtemp(prefix="ombrix-send-"), name)
            with open(path, "wb") as f:
                f.write(data)
        server = server or self.server
        r = subprocess.run([self.binary, "send", "-file", path, "-host", server.url] + (["-stream"] if stream else []),
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        item_id = re.search(r"^ID:  (\S+)$", r.stdout, re.M).group(1)
        key = re.search(r"^KEY: (\S+)$", r.stdout, re.M).group(1)
        self.keys.append(key)
        return item_id, key

    def get_cli(self, item_id, key, server=None):
        """`ombrix get` in a fresh directory; returns (run, directory)."""
        work = tempfile.mkdtemp(prefix="ombrix-get-")
        server = server or self.server
        r = subprocess.run([self.binary, "get", "-host", server.url, "-id", item_id, "-key", key],
                           capture_output=True, text=True, timeout=600, cwd=work)
        return r, work

    def upload_sealed(self, plain):
        """Seals `plain` apart from the product and uploads it with its verifier."""
        key = os.urandom(32)
        self.keys.append(b64url(key))
        return self.server.upload(seal(plain, key), key), b64url(key)

    def link(self, item_id, key, server=None):
        return (server or self.server).url + "/#" + item_id + "/" + key

    def open_link(self, item_id, key, server=None):
        b = self.browser
        b.open(self.link(item_id, key, server))
        wait_for("the opening view", lambda: b.visible("open-link"))

    def press_open(self, timeout=20, sample=None):
        b = self.browser
        b.el("open-button").click()
        done = lambda: (b.visible("open-file") or b.visible("open-text") or b.visible("open-saved") or
                        "error" in b.el("open-status").get_attribute("class"))
        if sample:
            return sample(done, timeout)
        wait_for("an outcome", done, timeout)
        return None

    def save_by(self, way):
        """Makes the open page save a stream by `way`: "download" through the
        page's worker (as in a browser without the File System Access API),
        or "picked" into a file the stand-in for the save dialog hands out
        from the page's private file system."""
        d = self.browser.driver
        d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            navigator.serviceWorker.getRegistration('/save-worker/').then(function wait(r) {
              if (r && r.active) return done(true);
              setTimeout(() => navigator.serviceWorker.getRegistration('/save-worker/').then(wait), 20);
            });""")
        if way == "download":
            d.execute_script("window.showSaveFilePicker = undefined;")
        else:
            d.execute_script("""
                window.showSaveFilePicker = async (options) => {
                  window.suggestedName = options.suggestedName;
                  const dir = await navigator.storage.getDirectory();
                  await dir.removeEntry('picked').catch(() => {});
                  return dir.getFileHandle('picked', { create: true });
                };""")

    def picked_file(self):
        """(size, SHA-256 hex) of the file the page wrote for "picked", or None."""
        return self.browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const dir = await navigator.storage.getDirectory();
              const file = await (await dir.getFileHandle('picked')).getFile();
              const sum = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
              done([file.size, Array.from(sum, (b) => b.toString(16).padStart(2, '0')).join('')]);
            })().catch(() => done(null));""")

    def open_stream(self, item_id, key, way, server, timeout=60, sample=None):
        """Opens a stream drop from its link, saved by `way`; returns
        (status text, (name, sha256) of what was saved or None, heap peak)."""
        b = self.browser
        before = set(os.listdir(b.downloads))
        self.open_link(item_id, key, server)
        self.save_by(way)
        peak = self.press_open(timeout, sample)
        status = b.text("open-status")
        if not b.visible("open-saved"):
            return status, None, peak
        if way == "picked":
            size, digest = self.picked_file()
            return status, ("picked", digest), peak
        name = b.downloaded(before, timeout)
        path = os.path.join(b.downloads, name)
        digest = sha256_file(path)
        os.remove(path)
        return status, (name, digest), peak

    def heap_sampler(self):
        """A wait that samples the page's memory as it goes, through the
        DevTools protocol's Runtime.getHeapUsage; returns the peaks in bytes
        of (the JavaScript heap, that heap with the memory behind its
        ArrayBuffers). The first is what performance.memory calls the used
        JS heap; the second also counts buffers the collector has yet to
        free, which V8 lets grow by about 64 MiB before it collects."""
        d = self.browser.driver

        def sample(check, timeout):
            heap = with_buffers = 0
            deadline = time.monotonic() + timeout
            while True:
                u = d.execute_cdp_cmd("Runtime.getHeapUsage", {})
                heap = max(heap, u["usedSize"])
                with_buffers = max(with_buffers, u["usedSize"] + u.get("backingStorageSize", 0))
                if check():
                    return heap, with_buffers
                if time.monotonic() > deadline:
                    raise AssertionError("timed out; heap peak %d" % heap)
                time.sleep(0.1)
        return sample

    def save(self):
        """Clicks the save link; returns (file name, bytes)."""
        b = self.browser
        before = set(os.listdir(b.downloads))
        b.el("open-save").click()
        name = b.downloaded(before)
        path = os.path.join(b.downloads, name)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)  # the browser may reuse a name that is free again
        return name, data

    def send_page(self, path, server=None, text=None, timeout=60, sample=None, before=None):
        """Seals and uploads `path` (or the text `text`) in the page, after
        running the script `before` in it; returns (id, key, link, command),
        and the heap peak when `sample` is given."""
        b = self.browser
        server = server or self.server
        b.open(server.url + "/")
        if before:
            b.driver.execute_script(before)
        if text is not None:
            b.el("send-text").send_keys(text) if text.isascii() else b.driver.execute_script(
                "document.getElementById('send-text').value = arguments[0];", text)
        else:
            b.el("send-file").send_keys(path)
        b.el("send-button").click()
        done = lambda: b.visible("send-result") or "error" in b.el("send-status").get_attribute("class")
        peak = sample(done, timeout) if sample else wait_for("the send result", done, timeout=timeout)
        assert b.visible("send-result"), b.text("send-status")
        link = b.el("send-link").get_attribute("value")
        command = b.el("send-command").get_attribute("value")
        m = re.fullmatch(re.escape(server.url) + r"/#([^/]+)/([A-Za-z0-9_-]{43}=)", link)
        assert m, link
        self.keys.append(m.group(2))
        if sample:
            return m.group(1), m.group(2), link, command, peak
        return m.group(1), m.group(2), link, command

    def screenshot(self, name, size):
        """The whole page at the width of `size`, however long it is."""
        d = self.browser.driver
        d.set_window_size(*size)
        metrics = d.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = d.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"], "scale": 1}})
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(fixtures.base64.b64decode(shot["data"]))


def write_file(name, data):
    work = tempfile.mkdtemp(prefix="ombrix-file-")
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def generated_file(path, size):
    """A file of `size` bytes, fast to write and no two MiB of it alike: one
    random MiB, each copy stamped with its number."""
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for i in range((size + len(block) - 1) // len(block)):
            block[:8] = i.to_bytes(8, "big")
            f.write(block[:min(len(block), size - i * len(block))])
    return path


def requests_to(browser, fragment):
    return [r for r in browser.requests if fragment in r["url"]]


# ---- The tests ----

def test_link_loads_nothing_until_the_button(run):
    """Previewers that run scripts burn nothing: only the page's own files load."""
    item_id, key = run.send_cli("notes.txt", b"kept until asked for\n")
    b = run.browser
    b.drain()
    run.open_link(item_id, key)
    assert item_id in b.text("open-link-id")
    buttons = [e.text for e in b.driver.find_elements("css selector", "#open button, #open a.button") if e.is_displayed()]
    assert buttons == ["Open the drop"], buttons
    assert not b.visible("open-id") and not b.visible("open-key")
    new = b.drain()
    paths = {re.sub(r"^https?://[^/]+", "", r["url"]) for r in new if r["url"].startswith(run.server.url)}
    assert paths <= {"/", "/app.js", "/app.css", "/qrcode.js", "/limits", "/save-worker.js", "/favicon.ico"}, paths
    assert run.server.has_item(item_id), "item gone before the button"
    assert "retrieved" not in run.server.log(), run.server.log()
    assert key not in b.driver.current_url, "the key stays in the address bar"
    assert key not in b.driver.title
    run.screenshot("web-open-phone.png", PHONE)
    run.screenshot("web-open-desktop.png", DESKTOP)
    b.open(run.server.url + "/")
    run.screenshot("web-start-phone.png", PHONE)
    run.screenshot("web-start-desktop.png", DESKTOP)


def test_cli_sent_file_opens_from_its_link_by_keyboard(run):
    data = os.urandom(200 * 1024) + b"\x00\xff tail"
    item_id, key = run.send_cli("report.bin", data)
    run.open_link(item_id, key)
    b = run.browser
    from selenium.webdriver.common.keys import Keys
    assert b.driver.switch_to.active_element.get_attribute("id") == "open-button"
    b.driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for("the save link", lambda: b.visible("open-file"))
    assert b.driver.switch_to.active_element.get_attribute("id") == "open-save"
    assert not run.server.has_item(item_id)
    b.drain()
    proofs = [r["headers"].get("Ombrix-Proof") for r in requests_to(b, "/download/" + item_id)]
    assert b64url(download_proof(fixtures.base64.urlsafe_b64decode(key))) in proofs, proofs
    name, got = run.save()
    assert name == "report.bin", name
    assert got == data, "downloaded bytes differ"


def test_page_sealed_file_opens_with_ombrix_get(run):
    data = b"sealed in the browser \xe2\x9c\x93\n" * 1000
    item_id, key, link, command = run.send_page(write_file("page notes.txt", data))
    assert command == "ombrix get -host %s -id %s -key %s" % (run.server.url, item_id, key), command
    stored = open(os.path.join(run.server.store, item_id)).read()
    assert len(stored) == envelope_length("page notes.txt", len(data)), len(stored)
    b = run.browser
    b.drain()
    verifiers = [r["headers"].get("Ombrix-Verifier") for r in requests_to(b, "/upload")]
    assert fixtures.verifier_text(fixtures.base64.urlsafe_b64decode(key)) in verifiers, verifiers
    r, work = run.get_cli(item_id, key)
    assert r.returncode == 0, r.stdout + r.stderr
    assert open(os.path.join(work, "downloaded_page notes.txt"), "rb").read() == data
    run.screenshot("web-send-phone.png", PHONE)
    run.screenshot("web-send-desktop.png", DESKTOP)


def open_envelope(text, key_text):
    sealed = fixtures.base64.urlsafe_b64decode(text)
    key = fixtures.base64.urlsafe_b64decode(key_text)
    return fixtures.AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def test_page_seals_the_plaintext_send_seals(run):
    """The same file sealed by the page and by `ombrix send` opens to the
    same payload bytes, which are also what the payload rules give."""
    name = 'q"\\ <b>&amp;\t\x01\x7f \u2028\u00e9\U0001f600.txt'
    data = bytes(range(256)) * 3
    path = write_file(name, data)
    page_id, page_key, _, _ = run.send_page(path)
    cli_id, cli_key = run.send_cli(name, data)
    page_plain = open_envelope(open(os.path.join(run.server.store, page_id)).read(), page_key)
    cli_plain = open_envelope(open(os.path.join(run.server.store, cli_id)).read(), cli_key)
    assert page_plain == cli_plain, (page_plain[:120], cli_plain[:120])
    assert page_plain == payload(name, data), page_plain[:120]


def test_page_sealed_file_opens_in_another_page(run):
    data = os.urandom(64 * 1024 + 1)
    item_id, key, link, _ = run.send_page(write_file("photo.jpg", data))
    d = run.browser.driver
    first = d.current_window_handle
    d.switch_to.new_window("window")
    try:
        run.open_link(item_id, key)
        run.press_open()
        name, got = run.save()
        assert name == "photo.jpg", name
        assert got == data
    finally:
        d.close()
        d.switch_to.window(first)


def stream_body_size(name, size):
    meta = len(('{"filename":"%s","size":%d}' % (name, size)).encode())
    plain = 4 + meta + size
    return 24 + plain + 16 * ((plain + 65535) // 65536)


def test_limit_is_kept_before_sealing(run):
    """Against the limit of 10,485,760: a one-letter name and 5,898,198 bytes
    seal to exactly that in the first form; one byte more goes in the stream
    form, which takes up to 10,483,140 bytes; one byte more than that is
    refused before the file is read."""
    b = run.browser
    assert envelope_length("a", 5898198) == 10485760
    assert stream_body_size("a", 10483140) == 10485760 < stream_body_size("a", 10483141)
    big = write_file("a", os.urandom(10483141))
    before = run.server.items()
    b.open(run.server.url + "/")
    b.drain()
    b.el("send-file").send_keys(big)
    b.el("send-button").click()
    wait_for("the refusal", lambda: "too large" in b.text("send-status"))
    assert not [r for r in b.drain() if "/upload" in r["url"]], "refused, yet uploaded"
    assert run.server.items() == before
    run.screenshot("web-too-large-phone.png", PHONE)
    run.screenshot("web-too-large-desktop.png", DESKTOP)
    for size, first_bytes in ((10483140, b"\x89OMBS1\r\n"), (5898199, b"\x89OMBS1\r\n"), (5898198, None)):
        os.truncate(big, size)
        item_id, _, _, _ = run.send_page(big)
        stored = os.path.join(run.server.store, item_id)
        head = open(stored, "rb").read(8)
        if first_bytes:
            assert head == first_bytes, (size, head)
            assert os.path.getsize(stored) == stream_body_size("a", size)
        else:
            assert re.fullmatch(rb"[A-Za-z0-9_-]{8}", head), head
            assert os.path.getsize(stored) == 10485760


def test_wrong_key_leaves_the_item(run):
    """Needs the server's check of the download proof. The item is sealed in
    the page, which uploads its verifier."""
    data = b"the right key opens this"
    item_id, key, _, _ = run.send_page(write_file("secret.txt", data))
    wrong = b64url(os.urandom(32))
    run.keys.append(wrong)
    run.open_link(item_id, wrong)
    run.press_open()
    b = run.browser
    assert run.server.has_item(item_id), "the server gave the item out for a wrong proof"
    assert "key is wrong" in b.text("open-status") and "still on the server" in b.text("open-status"), \
        b.text("open-status")
    run.screenshot("web-wrong-key-phone.png", PHONE)
    run.screenshot("web-wrong-key-desktop.png", DESKTOP)
    run.open_link(item_id, key)
    run.press_open()
    assert run.save()[1] == data


def test_tampered_gone_and_pasted(run):
    """The form takes an identifier and a key; a changed item does not open;
    a burnt one is reported gone."""
    item_id, key = run.send_cli("t.txt", b"x" * 300)
    path = os.path.join(run.server.store, item_id)
    text = open(path).read()
    mid = len(text) // 2
    with open(path, "w") as f:
        f.write(text[:mid] + ("A" if text[mid] != "A" else "B") + text[mid + 1:])
    b = run.browser
    for expect in ("cannot be opened", "gone"):
        b.open(run.server.url + "/")
        b.el("open-id").send_keys(item_id)
        b.el("open-key").send_keys(key)
        b.el("open-key").send_keys("\n")
        wait_for(expect, lambda: expect in b.text("open-status"))
        assert not b.visible("open-file")
        run.screenshot("web-%s-phone.png" % expect.replace(" ", "-"), PHONE)
        run.screenshot("web-%s-desktop.png" % expect.replace(" ", "-"), DESKTOP)


def test_legacy_text_is_shown_as_text(run):
    plain = '<img src=x onerror="window.ran=1;document.title=\'owned\'"> and <b>bold</b> & more'
    item_id, key = run.upload_sealed(plain.encode())
    run.open_link(item_id, key)
    run.press_open()
    b = run.browser
    assert b.visible("open-text"), b.text("open-status")
    assert b.text("open-text-body") == plain
    d = b.driver
    assert d.execute_script("return document.querySelectorAll('main img, main b').length;") == 0
    assert d.execute_script("return window.ran === undefined;")
    assert d.title == "Ombrix", d.title


# Plaintexts no `ombrix send` writes, and what a recipient gets from each:
# ("file", offered name, bytes) or ("text", shown text).
PAYLOAD_CASES = [
    (b'{}', ("file", "download", b"")),
    (b'null', ("file", "download", b"")),
    (b' {"data":"aGk=","filename":"b.txt"}\n', ("file", "b.txt", b"hi")),
    (b'{"Filename":"a.txt","DATA":"aGk="}', ("file", "a.txt", b"hi")),
    (b'{"filename":"a","filename":"b","data":"","data":null}', ("file", "b", b"")),
    (b'{"filename":"x","data":[104,105,null,-0]}', ("file", "x", b"hi\x00\x00")),
    (b'{"filename":"x","data":"aGk=\\r\\n"}', ("file", "x", b"hi")),
    (b'{"filename":"\\ud800x","data":"","other":[1e400]}', ("file", "\ufffdx", b"")),
    (b'{"filename":"x","data":[256]}', ("text", '{"filename":"x","data":[256]}')),
    (b'{"filename":"x","data":[1.0]}', ("text", '{"filename":"x","data":[1.0]}')),
    (b'{"filename":"x","data":"-_8="}', ("text", '{"filename":"x","data":"-_8="}')),
    (b'{"filename":1,"data":""}', ("text", '{"filename":1,"data":""}')),
    (b'{"filename":"x","data":""} x', ("text", '{"filename":"x","data":""} x')),
    (b'[1,2]', ("text", "[1,2]")),
    (b'\xef\xbb\xbf{}', ("text", "{}")),
    (b'plain prose\n', ("text", "plain prose\n")),
    (b'', ("text", "")),
]


def test_payload_forms_open_as_ombrix_get_opens_them(run):
    """Each plaintext goes up twice under one key: the page opens one copy and
    `ombrix get` the other, and both must agree with the table."""
    b = run.browser
    failures = []
    for plain, want in PAYLOAD_CASES:
        key = os.urandom(32)
        run.keys.append(b64url(key))
        text = seal(plain, key)
        page_id, cli_id = run.server.upload(text, key), run.server.upload(text, key)
        run.open_link(page_id, b64url(key))
        run.press_open()
        if b.visible("open-file"):
            got = ("file", b.el("open-save").get_attribute("download"), run.save()[1])
        elif b.visible("open-text"):
            got = ("text", b.text("open-text-body"))
        else:
            got = ("error", b.text("open-status"))
        if got != want:
            failures.append("page %r: %r" % (plain, got))
        r, work = run.get_cli(cli_id, b64url(key))
        if want[0] == "file":
            saved = os.path.join(work, "downloaded_" + ("" if want[1] == "download" else want[1]))
            ok = r.returncode == 0 and os.path.exists(saved) and open(saved, "rb").read() == want[2]
        else:
            ok = r.returncode == 0 and r.stdout.endswith("Legacy text format detected.\n" + plain.decode("utf-8", "replace"))
        if not ok:
            failures.append("get %r: %r" % (plain, r.stdout[-200:]))
    assert not failures, "\n".join(failures)


def test_hostile_file_name_is_offered_safely(run):
    name = "../../<script>window.ran=2</script>\x07\x1b[31m\x00evil.txt"
    data = b"contents"
    item_id, key = run.upload_sealed(payload(name, data))
    run.open_link(item_id, key)
    run.press_open()
    b = run.browser
    save = b.el("open-save")
    offered = save.get_attribute("download")
    assert offered == "script>[31mevil.txt", repr(offered)
    assert b.driver.execute_script("return window.ran === undefined && !document.querySelector('main script');")
    saved, got = run.save()
    assert got == data
    assert "/" not in saved and ".." not in saved and not re.search(r"[\x00-\x1f\x7f]", saved), repr(saved)


# Sender's names and the names the page offers: the part after the last
# slash, without control (Cc) or format (Cf) characters, the
# direction-changing ones among them. The shared table is the one `ombrix get`
# is held to as well; the page alone offers "download" for a name that comes
# to nothing.
SAFE_NAMES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testdata", "safe_names.json")
PAGE_ONLY_SAFE_NAMES = [
    ("dir/..", "download"),
    ("\u202e", "download"),
    ("", "download"),
]


def test_file_names_are_made_safe(run):
    with open(SAFE_NAMES, encoding="utf-8") as f:
        cases = [(c["input"], c["saved"]) for c in json.load(f)]
    b = run.browser
    failures = []
    for name, want in cases + PAGE_ONLY_SAFE_NAMES:
        item_id, key = run.upload_sealed(payload(name, b"x"))
        run.open_link(item_id, key)
        run.press_open()
        got = b.el("open-save").get_attribute("download") if b.visible("open-file") else b.text("open-status")
        if got != want:
            failures.append("%r: %r, not %r" % (name, got, want))
    assert not failures, "\n".join(failures)


def test_csp_blocks_an_inline_script(run):
    b = run.browser
    b.open(run.server.url + "/")
    b.drain()
    headers = {k.lower(): v for k, v in b.responses.get(run.server.url + "/", {}).items()}
    assert "script-src 'self'" in headers.get("content-security-policy", ""), headers
    d = b.driver
    d.execute_script("""
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.appendChild(s);""")
    wait_for("the violation event", lambda: d.execute_script("return window.violations.length > 0;"))
    assert d.execute_script("return window.inlineRan === undefined;")
    b.drain()
    assert any("Content Security Policy" in m for m in b.console), b.console


# ---- The stream form ----

def test_cli_stream_drops_open_in_the_page(run):
    """What `ombrix send` makes of a 12 MiB file (the stream form) and of a
    small one with -stream opens from its link byte for byte, whether the
    page writes into a picked file or serves a download of its worker."""
    big = run.big_server()
    twelve = os.urandom(12 << 20)
    small = b"a short stream\n" * 5
    shot = False
    for way in ("download", "picked"):
        for name, data, stream in (("twelve.bin", twelve, False), ("small notes.txt", small, True)):
            item_id, key = run.send_cli(name, data, stream=stream, server=big)
            assert open(os.path.join(big.store, item_id), "rb").read(8) == b"\x89OMBS1\r\n"
            status, saved, _ = run.open_stream(item_id, key, way, big)
            assert saved, "%s by %s: %s" % (name, way, status)
            want = hashlib.sha256(data).hexdigest()
            assert saved[1] == want, "%s by %s: bytes differ" % (name, way)
            if way == "download":
                assert saved[0] == name, saved[0]
            else:
                assert run.browser.driver.execute_script("return window.suggestedName;").startswith("drop-")
            assert not big.has_item(item_id)
            if not shot:
                run.screenshot("web-stream-saved-phone.png", PHONE)
                run.screenshot("web-stream-saved-desktop.png", DESKTOP)
                shot = True


def test_piped_and_folder_drops_open_in_the_page(run):
    """A drop sealed from a pipe carries no length in its metadata, and a
    folder is a tar archive marked as one: the page opens both byte for
    byte, the folder as the archive it was sent as."""
    big = run.big_server()
    data = os.urandom(3 << 20) + b"tail"
    r = subprocess.run([run.binary, "send", "-file", "-", "-name", "piped.bin", "-host", big.url],
                       input=data, capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.decode()
    item_id = re.search(r"^ID:  (\S+)$", out, re.M).group(1)
    key = re.search(r"^KEY: (\S+)$", out, re.M).group(1)
    run.keys.append(key)
    status, saved, _ = run.open_stream(item_id, key, "download", big)
    assert saved, status
    assert saved == ("piped.bin", hashlib.sha256(data).hexdigest()), saved

    folder = tempfile.mkdtemp(prefix="ombrix-folder-")
    os.makedirs(os.path.join(folder, "album", "inner"))
    write_file(os.path.join(folder, "album", "inner", "a note.txt"), b"inside\n")
    item_id, key = run.send_cli(os.path.join(folder, "album"), None, server=big)
    r = subprocess.run([run.binary, "get", "-host", big.url, "-id", item_id, "-key", key, "-o", "-"],
                       capture_output=True, timeout=600)
    # -o - hands the archive out as it is; fetched once, so send it again.
    assert r.returncode == 0, r.stderr
    tar = r.stdout
    item_id, key = run.send_cli(os.path.join(folder, "album"), None, server=big)
    status, saved, _ = run.open_stream(item_id, key, "download", big)
    assert saved, status
    # The archive is made the same way each time: the page's is the one
    # `get -o -` gave.
    assert saved == ("album.tar", hashlib.sha256(tar).hexdigest()), saved


def test_item_of_no_known_form_stays_on_the_server(run):
    """A body the page cannot open is never fetched: its HEAD still answers
    200 afterwards, and `ombrix get` can still have it."""
    for body in (b"\x00\x01\x02 no form at all " * 40, b"plain prose, not base64 text\n", b"\x89OMBS"):
        key = os.urandom(32)
        run.keys.append(b64url(key))
        item_id = run.server.upload(body, key)
        run.open_link(item_id, b64url(key))
        run.press_open()
        status = run.browser.text("open-status")
        assert "does not know" in status and "still on the server" in status, status
        assert run.server.head(item_id, key) == 200, "the item was taken"
    # The stream form's magic and salt, and no segment.
    key = os.urandom(32)
    run.keys.append(b64url(key))
    item_id = run.server.upload(b"\x89OMBS1\r\n" + os.urandom(16 + 16), key)
    run.open_link(item_id, b64url(key))
    run.press_open()
    assert "too short" in run.browser.text("open-status"), run.browser.text("open-status")
    assert run.server.head(item_id, key) == 200, "the item was taken"
    run.screenshot("web-unknown-form-phone.png", PHONE)
    run.screenshot("web-unknown-form-desktop.png", DESKTOP)


def test_damaged_stream_saves_nothing(run):
    """A changed segment stops the opening before any of its bytes is
    written: the picked file is discarded and no download completes."""
    big = run.big_server()
    for way in ("picked", "download"):
        item_id, key = run.send_cli("d.bin", os.urandom(300 * 1024), stream=True, server=big)
        path = os.path.join(big.store, item_id)
        body = bytearray(open(path, "rb").read())
        body[24 + 65552 * 2 + 100] ^= 1  # the third segment
        open(path, "wb").write(bytes(body))
        before = set(os.listdir(run.browser.downloads))
        status, saved, _ = run.open_stream(item_id, key, way, big)
        assert saved is None and "cannot be opened" in status, status
        if way == "picked":
            assert run.picked_file() in (None, [0, hashlib.sha256(b"").hexdigest()]), run.picked_file()
        else:
            # The page reports the failure only after it failed the download,
            # which leaves at most its unfinished part behind.
            done = [n for n in set(os.listdir(run.browser.downloads)) - before if not n.endswith(".crdownload")]
            assert not done, done
    run.screenshot("web-damaged-phone.png", PHONE)
    run.screenshot("web-damaged-desktop.png", DESKTOP)


def test_page_seals_the_stream_send_seals(run):
    """A file too large for the first form is sealed by the page in the
    stream form: the very bytes the independent sealer writes for the same
    salt and key, and `ombrix get` opens it."""
    big = run.big_server()
    name = 'q"\\ <b>&amp;\t\x01\x7f \u2028\u00e9\U0001f600 big.bin'
    path = generated_file(os.path.join(tempfile.mkdtemp(prefix="ombrix-file-"), name), (10 << 20) + 12345)
    item_id, key, _, _ = run.send_page(path, server=big)
    stored = os.path.join(big.store, item_id)
    body = open(stored, "rb").read()
    assert body[:8] == b"\x89OMBS1\r\n"
    again = os.path.join(tempfile.mkdtemp(prefix="ombrix-seal-"), "again")
    key_hex = fixtures.base64.urlsafe_b64decode(key).hex()
    subprocess.run([sys.executable, STREAM_FORM, "seal", key_hex, name, path, again, body[8:24].hex()], check=True)
    assert open(again, "rb").read() == body, "the page's stream differs from the independent sealer's"
    r, work = run.get_cli(item_id, key, server=big)
    assert r.returncode == 0, r.stdout + r.stderr
    # `get` saves under the safe form of the name: no control characters.
    saved = "downloaded_" + "".join(c for c in name if unicodedata.category(c) not in ("Cc", "Cf"))
    assert os.listdir(work) == [saved], os.listdir(work)
    assert sha256_file(os.path.join(work, saved)) == sha256_file(path)


def report_heap(what, seconds, peak):
    heap, with_buffers = peak
    print("  %s: %.1f s, JS heap peak %.1f MiB, with ArrayBuffers %.1f MiB" %
          (what, seconds, heap / 2**20, with_buffers / 2**20), flush=True)
    assert heap < HEAP_BOUND, "JS heap peak %d: %s" % (heap, what)
    # Buffers wait for the collector, but their sum must not grow with the file.
    assert with_buffers < 2 * HEAP_BOUND, "heap with buffers peaked at %d: %s" % (with_buffers, what)


def test_one_gib_each_way_in_bounded_memory(run):
    """A 1 GiB file sealed in the page opens with `ombrix get`, and a 1 GiB
    `ombrix send` opens in the page, byte for byte; the page's JavaScript
    heap stays under the bound in each direction."""
    big = run.big_server()
    work = tempfile.mkdtemp(prefix="ombrix-gib-")
    path = generated_file(os.path.join(work, "gib.bin"), GIB)
    want = sha256_file(path)
    try:
        # Into the origin's private file system, and where the page has none,
        # into the browser's blob store.
        for where, before in (("its file system", None),
                              ("the blob store", "Object.defineProperty(navigator.storage, 'getDirectory', "
                                                 "{ value: undefined });")):
            start = time.monotonic()
            item_id, key, _, _, peak = run.send_page(path, server=big, timeout=900, sample=run.heap_sampler(),
                                                     before=before)
            took = time.monotonic() - start
            report_heap("page seals 1 GiB into %s and uploads it" % where, took, peak)
            r, got = run.get_cli(item_id, key, server=big)
            assert r.returncode == 0, r.stdout + r.stderr
            assert sha256_file(os.path.join(got, "downloaded_gib.bin")) == want
            shutil.rmtree(got)

        item_id, key = run.send_cli(path, None, server=big)
        os.remove(path)
        start = time.monotonic()
        status, saved, peak = run.open_stream(item_id, key, "download", big, timeout=900, sample=run.heap_sampler())
        took = time.monotonic() - start
        assert saved and saved[1] == want, status
        report_heap("page opens and saves 1 GiB", took, peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_stream_without_a_place_to_write(run):
    """Where the browser gives the page neither a picked file nor a worker
    (here the worker is bypassed, so its path reaches the server, whose 204
    leaves the page in place), a small stream is kept in a blob and offered
    for saving, and one too large for that is left on the server."""
    big = run.big_server()
    b = run.browser
    d = b.driver
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": True})
    try:
        data = os.urandom(200 * 1024)
        item_id, key = run.send_cli("kept.bin", data, stream=True, server=big)
        run.open_link(item_id, key, big)
        run.save_by("download")
        run.press_open(timeout=30)
        assert b.visible("open-file"), b.text("open-status")
        assert d.current_url.rstrip("/") == big.url, d.current_url
        name, got = run.save()
        assert name == "kept.bin" and got == data, name

        work = tempfile.mkdtemp(prefix="ombrix-file-")
        path = generated_file(os.path.join(work, "large.bin"), (256 << 20) + 1)
        item_id, key = run.send_cli(path, None, server=big)
        shutil.rmtree(work)
        run.open_link(item_id, key, big)
        run.save_by("download")
        run.press_open(timeout=30)
        status = b.text("open-status")
        assert "cannot save" in status and "still on the server" in status, status
        assert big.head(item_id, fixtures.base64.urlsafe_b64decode(key)) == 200
    finally:
        d.execute_cdp_cmd("Network.setBypassServiceWorker", {"bypass": False})


# ---- Texts, progress, the link ----

TEXT_SECRET = 'pass <script>window.ran=3</script> <img src=x onerror="window.ran=4"> \u202eevil\u202c \U0001f511\u2764\ufe0f\nline two'


def test_text_secret_round_trips(run):
    """A text goes up as a payload `ombrix get` saves as a file and the page
    shows as text, never as markup; an empty text is refused unsent."""
    b = run.browser
    b.open(run.server.url + "/")
    b.drain()
    b.el("send-button").click()
    wait_for("the refusal", lambda: "Nothing was sent" in b.text("send-status"))
    b.el("send-text").send_keys("   ")
    b.el("send-button").click()
    wait_for("the refusal", lambda: "blank" in b.text("send-status"))
    assert not [r for r in b.drain() if "/upload" in r["url"]], "an empty text was sent"
    item_id, key, _, _ = run.send_page(None, text=TEXT_SECRET)
    assert b.el("send-text").get_attribute("value") == "", "the text stays on screen"
    run.screenshot("web-text-sent-phone.png", PHONE)
    run.screenshot("web-text-sent-desktop.png", DESKTOP)
    run.open_link(item_id, key)
    run.press_open()
    assert b.visible("open-text"), b.text("open-status")
    assert b.text("open-text-body") == TEXT_SECRET
    d = b.driver
    assert d.execute_script("return window.ran === undefined && !document.querySelector('main script, main img');")
    assert b.el("open-text-save").get_attribute("download") == "secret-message.txt"
    run.screenshot("web-text-open-phone.png", PHONE)
    run.screenshot("web-text-open-desktop.png", DESKTOP)
    item_id, key, _, _ = run.send_page(None, text=TEXT_SECRET)
    r, work = run.get_cli(item_id, key)
    assert r.returncode == 0, r.stdout + r.stderr
    assert open(os.path.join(work, "downloaded_secret-message.txt"), encoding="utf-8").read() == TEXT_SECRET


def test_progress_limits_and_qr_code(run):
    """During a throttled upload the page shows the size done, the total, the
    rate and the time left; the limits come from the server; the QR code
    beside the link decodes to the link; a dropped file is taken."""
    b = run.browser
    d = b.driver
    b.open(run.server.url + "/")
    wait_for("the limits", lambda: "24 hours" in b.text("limits"))
    assert "10.0 MiB" in b.text("limits"), b.text("limits")
    d.execute_script("""
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(3 << 20)], 'dropped.bin'));
        document.querySelector('.drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true }));""")
    assert "dropped.bin" in b.text("send-chosen"), b.text("send-chosen")
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.emulateNetworkConditions", {
        "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": 1 << 20})
    try:
        b.el("send-button").click()
        line = wait_for("the upload's rate", lambda: re.search(
            r"Uploading: [\d.]+ (?:KiB|MiB) of [\d.]+ MiB, [\d.]+ (?:KiB|MiB)/s, \d+ s left",
            b.text("send-progress-text") or "") and b.text("send-progress-text"), timeout=30)
        run.screenshot("web-progress-phone.png", PHONE)
        run.screenshot("web-progress-desktop.png", DESKTOP)
        wait_for("the send result", lambda: b.visible("send-result"), timeout=60)
    finally:
        d.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
    print("  progress read: " + line, flush=True)
    link = b.el("send-link").get_attribute("value")
    run.keys.append(link.rsplit("/", 1)[1])
    for name, size in (("web-send-qr-phone.png", PHONE), ("web-send-qr-desktop.png", DESKTOP)):
        d.set_window_size(*size)
        d.execute_script("document.getElementById('send-qr').scrollIntoView({block: 'center'});")
        shot = os.path.join(run.out, name)
        d.save_screenshot(shot)
        r = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True, timeout=30)
        assert r.stdout.strip() == link, (r.stdout, r.stderr)
    assert not d.execute_script("return document.getElementById('send-split').open;")


def test_split_link_asks_for_the_key(run):
    """`<server>/#<id>` opens a view that asks for the key; a wrong key
    leaves the item, the right one opens it."""
    data = b"kept apart from its key"
    item_id, key, _, _ = run.send_page(write_file("apart.txt", data))
    b = run.browser
    assert b.el("send-split-link").get_attribute("value") == run.server.url + "/#" + item_id
    assert b.el("send-key").get_attribute("value") == key
    b.open(run.server.url + "/#" + item_id)
    wait_for("the key field", lambda: b.visible("open-key"))
    assert b.visible("open-link-ask") and not b.visible("open-id")
    assert b.driver.switch_to.active_element.get_attribute("id") == "open-key"
    run.screenshot("web-split-phone.png", PHONE)
    run.screenshot("web-split-desktop.png", DESKTOP)
    wrong = b64url(os.urandom(32))
    run.keys.append(wrong)
    b.el("open-key").send_keys(wrong + "\n")
    wait_for("the refusal", lambda: "key is wrong" in b.text("open-status"))
    assert run.server.has_item(item_id)
    b.el("open-key").clear()
    b.el("open-key").send_keys(key)
    run.press_open()
    assert run.save()[1] == data


def test_focus_ring_contrast(run):
    """The focus ring stands out at least 3:1 from what surrounds it, in the
    light and the dark colour scheme."""
    b = run.browser
    try:
        for scheme in ("light", "dark"):
            b.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            b.open(run.server.url + "/")
            ratio = focus_ring_ratio(b)
            assert ratio >= 3, (scheme, ratio)
            if scheme == "dark":
                run.screenshot("web-dark-phone.png", PHONE)
                run.screenshot("web-dark-desktop.png", DESKTOP)
    finally:
        b.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


def focus_ring_ratio(b):
    return b.driver.execute_script("""
        const button = document.getElementById('send-button');
        button.focus();
        const lum = (css) => {
          const [r, g, b] = css.match(/[\\d.]+/g).slice(0, 3).map((v) => {
            v = v / 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ring = lum(getComputedStyle(button).outlineColor);
        const around = lum(getComputedStyle(document.getElementById('send')).backgroundColor);
        return (Math.max(ring, around) + 0.05) / (Math.min(ring, around) + 0.05);""")


def item_receipt(server, item_id, owner_text):
    """The receipt of `item_id` as the server gives it to the owner token."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/items/" + item_id, headers={"Ombrix-Owner": owner_text})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, (json.loads(body) if r.status == 200 else body)


def page_send_here(run, path, expires=None, passphrase=None):
    """Seals and uploads `path` from the page as it is (no reload, so that
    the tab's list of drops stays); returns (id, key text, link)."""
    b = run.browser
    from selenium.webdriver.support.ui import Select
    b.el("send-file").send_keys(path)
    if expires is not None:
        Select(b.el("send-expires")).select_by_value(expires)
    if passphrase is not None:
        b.el("send-passphrase").send_keys(passphrase)
    before = b.el("send-link").get_attribute("value") if b.visible("send-result") else None
    b.el("send-button").click()
    wait_for("the send result", lambda: (b.visible("send-result") and b.el("send-link").get_attribute("value") != before)
             or "error" in b.el("send-status").get_attribute("class"), timeout=60)
    assert "error" not in b.el("send-status").get_attribute("class"), b.text("send-status")
    link = b.el("send-link").get_attribute("value")
    m = re.fullmatch(re.escape(run.server.url) + r"/#([^/]+)/((?:p1\.)?([A-Za-z0-9_-]{43}=))", link)
    assert m, link
    run.keys.append(m.group(3))
    return m.group(1), m.group(2), link


def sent_state(b, item_id):
    """The state the tab's list shows for `item_id` (read in the page: the
    list is drawn afresh whenever it learns something)."""
    return b.driver.execute_script(
        "const e = document.querySelector('#sent-list li[data-id=\"' + arguments[0] + '\"]');"
        "return e ? e.dataset.state : null;", item_id)


def sent_ids(b):
    return b.driver.execute_script(
        "return Array.from(document.querySelectorAll('#sent-list li'), (e) => e.dataset.id);")


def take_back_buttons(b, item_id):
    return b.driver.execute_script(
        "return document.querySelectorAll('#sent-list li[data-id=\"' + arguments[0] + '\"] .sent-revoke').length;",
        item_id)


def test_expiry_choice_this_tabs_drops_and_taking_one_back(run):
    """The page offers the usual times the server allows, sends the chosen
    one, lists the drops of this tab with what became of them, and takes a
    waiting one back."""
    b = run.browser
    b.open(run.server.url + "/")
    wait_for("the choices of expiry", lambda: len(b.driver.find_elements("css selector", "#send-expires option")) == 3)
    options = [(o.get_attribute("value"), o.text) for o in b.driver.find_elements("css selector", "#send-expires option")]
    assert options == [("600s", "10 minutes"), ("3600s", "1 hour"),
                       ("", "24 hours, the longest this server keeps a drop")], options
    assert not b.visible("sent"), "no drops yet, no list"
    b.drain()
    first, first_key, _ = page_send_here(run, write_file("hour.txt", b"for an hour\n"), expires="3600s")
    b.drain()
    upload = [r for r in requests_to(b, "/upload") if r["method"] == "POST"][-1]
    assert upload["headers"].get("Ombrix-Expires") == "3600s", upload["headers"]
    owner_verifier = upload["headers"].get("Ombrix-Owner-Verifier")
    assert owner_verifier and len(owner_verifier) == 44, upload["headers"]
    wait_for("the tab's list", lambda: sent_state(b, first) == "waiting")
    assert "hour.txt" in b.text("sent-list")
    # Delivered elsewhere: the tab learns it when it asks again.
    r, _ = run.get_cli(first, first_key)
    assert r.returncode == 0, r.stdout + r.stderr
    b.el("sent-refresh").click()
    wait_for("the delivered state", lambda: sent_state(b, first) == "delivered")
    assert "opened" in b.text("sent-list")
    # A second drop with the longest time; taken back before anyone opens it.
    second, second_key, _ = page_send_here(run, write_file("day.txt", b"kept back\n"), expires="")
    b.drain()
    upload = [r for r in requests_to(b, "/upload") if r["method"] == "POST"][-1]
    assert "Ombrix-Expires" not in upload["headers"], upload["headers"]
    wait_for("two drops, newest first", lambda: sent_ids(b) == [second, first])
    assert take_back_buttons(b, second) == 1 and take_back_buttons(b, first) == 0
    b.driver.execute_script(
        "document.querySelector('#sent-list li[data-id=\"' + arguments[0] + '\"] .sent-revoke').click();", second)
    wait_for("the revoked state", lambda: sent_state(b, second) == "revoked")
    assert "Taken back" in b.text("sent-status"), b.text("sent-status")
    assert not run.server.has_item(second)
    r, _ = run.get_cli(second, second_key)
    assert r.returncode == 1 and "File not found" in r.stdout, r.stdout
    run.screenshot("web-sent-desktop.png", DESKTOP)


def test_passphrase_drop_from_the_page_opens_with_ombrix_get(run):
    b = run.browser
    b.open(run.server.url + "/")
    data = os.urandom(3000)
    item_id, key_text, link = page_send_here(run, write_file("locked.bin", data), passphrase="blue whale 42")
    assert key_text.startswith("p1."), key_text
    assert b.visible("send-passphrase-note")
    assert b.el("send-passphrase").get_attribute("value") == "", "the passphrase does not stay on screen"
    pass_dir = tempfile.mkdtemp(prefix="ombrix-pass-")
    right = os.path.join(pass_dir, "right")
    wrong = os.path.join(pass_dir, "wrong")
    open(right, "w").write("blue whale 42\n")
    open(wrong, "w").write("blue whale 43\n")
    work = tempfile.mkdtemp(prefix="ombrix-get-")
    args = [run.binary, "get", "-host", run.server.url, "-id", item_id, "-key", key_text, "-passphrase-file"]
    r = subprocess.run(args + [wrong], capture_output=True, text=True, timeout=60, cwd=work)
    assert r.returncode == 1 and "Wrong passphrase or key" in r.stdout, r.stdout
    assert run.server.has_item(item_id), "a wrong passphrase leaves the item"
    r = subprocess.run(args + [right], capture_output=True, text=True, timeout=60, cwd=work)
    assert r.returncode == 0, r.stdout + r.stderr
    assert open(os.path.join(work, "downloaded_locked.bin"), "rb").read() == data


def test_passphrase_drop_from_ombrix_send_opens_in_the_page(run):
    data = b"only with the passphrase\n" * 50
    path = write_file("locked.txt", data)
    pass_file = write_file("pass", "k\u00e4se & br\u00f6tchen\n".encode())
    r = subprocess.run([run.binary, "send", "-file", path, "-host", run.server.url, "-passphrase-file", pass_file],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    item_id = re.search(r"^ID:  (\S+)$", r.stdout, re.M).group(1)
    key_text = re.search(r"^KEY: (\S+)$", r.stdout, re.M).group(1)
    assert key_text.startswith("p1."), key_text
    run.keys.append(key_text[3:])
    b = run.browser
    run.open_link(item_id, key_text)
    assert b.visible("open-passphrase-row"), "a marked key asks for its passphrase"
    # None: nothing is fetched.
    run.press_open()
    assert "needs its passphrase" in b.text("open-status"), b.text("open-status")
    assert run.server.has_item(item_id)
    # A wrong one: the server's proof check refuses it, the item stays.
    b.el("open-passphrase").send_keys("kase & brotchen")
    run.press_open()
    assert "passphrase is wrong" in b.text("open-status"), b.text("open-status")
    assert run.server.has_item(item_id)
    b.driver.execute_script("document.getElementById('open-passphrase').value = arguments[0];",
                            "k\u00e4se & br\u00f6tchen")
    run.press_open()
    assert b.visible("open-file") or b.visible("open-text"), b.text("open-status")
    assert not run.server.has_item(item_id)
    if b.visible("open-text"):
        assert b.text("open-text-body") == data.decode()
    else:
        name, got = run.save()
        assert got == data
def test_another_site_cannot_store_or_burn(run):
    """A page of another site makes the visitor's browser post a plain-text
    body to /upload (no CORS needed for that) and load an item stored without
    a verifier as an image: the drop refuses both, so nothing is stored and
    the item stays for its recipient."""
    item = run.server.upload("an item without a verifier")
    before = run.server.items()
    refused = run.server.log().count("refused: cross-site request")
    page = fixtures.OtherOrigin(
        "<!doctype html><title>elsewhere</title>"
        "<script>fetch(%s, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},"
        " body: 'planted by another site'});</script>"
        "<img src=%s>" % (json.dumps(run.server.url + "/upload"), json.dumps(run.server.url + "/download/" + item)))
    try:
        b = run.browser
        b.open(page.url)
        wait_for("both refusals", lambda: run.server.log().count("refused: cross-site request") >= refused + 2)
        log = run.server.log()
        assert "Upload refused: cross-site request" in log, log[-2000:]
        assert "Download refused: cross-site request" in log, log[-2000:]
        assert run.server.items() == before, run.server.items()
        assert run.server.has_item(item)
    finally:
        page.stop()
    # The page of the drop itself uploads in the tests above; without a
    # browser's marks the same download works, and burns the item.
    assert run.server.has_item(item)
    conn = http.client.HTTPConnection("127.0.0.1", run.server.port, timeout=20)
    conn.request("GET", "/download/" + item)
    reply = conn.getresponse()
    assert reply.status == 200 and reply.read() == b"an item without a verifier"
    conn.close()


def test_no_request_carries_a_key(run):
    """Over every request of the run above, and the server's log."""
    b = run.browser
    b.drain()
    assert len(run.keys) >= 8 and b.requests
    for key in run.keys:
        for r in b.requests:
            where = r["url"] + " " + repr(r["headers"]) + " " + r["post"]
            assert key not in where, "key in a request: " + where[:200]
        assert key not in run.server.log()
        assert not any(key in m for m in b.console), "key in the console"


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True, help="directory for the screenshots")
    parser.add_argument("-k", default="", help="run only the tests whose name holds this")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    run = Run(os.path.abspath(args.binary), os.path.abspath(args.out))
    passed = failed = 0
    try:
        for test in TESTS:
            if args.k not in test.__name__:
                continue
            try:
                run.browser.driver.set_window_size(*DESKTOP)
                test(run)
                passed += 1
                print("PASS", test.__name__, flush=True)
            except Exception as e:  # every failure is reported, and the run goes on
                failed += 1
                print("FAIL", test.__name__ + ":", (str(e) or type(e).__name__)[:500], flush=True)
                if os.environ.get("OMBRIX_BROWSER_TRACE"):
                    traceback.print_exc()
    finally:
        run.browser.quit()
        run.server.stop()
        if run.big is not None:
            run.big.stop()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
