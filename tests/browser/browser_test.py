#!/usr/bin/python3
"""The browser page as a person uses it: headless Chromium against a real
`ombrix server` on loopback, with the real `ombrix send` and `ombrix get`.

    browser_test.py --binary build/ombrix --out build/browser [-k NAME]

Builds nothing. Screenshots go into --out. Prints one line per test and a
closing line "N passed, N failed"; exits 1 when any test failed."""

import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import Browser, DropServer, b64url, download_proof, envelope_length, payload, seal, wait_for  # noqa: E402

PHONE = (390, 844)
DESKTOP = (1280, 900)


class Run:
    """What the tests share: the binary, one server, one browser, and every
    key used, so that the last test can look for them in every request."""

    def __init__(self, binary, out):
        self.binary, self.out = binary, out
        self.server = DropServer(binary)
        self.browser = Browser()
        self.keys = []

    def send_cli(self, name, data):
        """`ombrix send` of a file; returns (id, key text)."""
        work = tempfile.mkdtemp(prefix="ombrix-send-")
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([self.binary, "send", "-file", path, "-host", self.server.url],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        item_id = re.search(r"^ID:  (\S+)$", r.stdout, re.M).group(1)
        key = re.search(r"^KEY: (\S+)$", r.stdout, re.M).group(1)
        self.keys.append(key)
        return item_id, key

    def get_cli(self, item_id, key):
        """`ombrix get` in a fresh directory; returns (run, directory)."""
        work = tempfile.mkdtemp(prefix="ombrix-get-")
        r = subprocess.run([self.binary, "get", "-host", self.server.url, "-id", item_id, "-key", key],
                           capture_output=True, text=True, timeout=60, cwd=work)
        return r, work

    def upload_sealed(self, plain):
        """Seals `plain` apart from the product and uploads it with its verifier."""
        key = os.urandom(32)
        self.keys.append(b64url(key))
        return self.server.upload(seal(plain, key), key), b64url(key)

    def link(self, item_id, key):
        return self.server.url + "/#" + item_id + "/" + key

    def open_link(self, item_id, key):
        b = self.browser
        b.open(self.link(item_id, key))
        wait_for("the opening view", lambda: b.visible("open-link"))

    def press_open(self):
        b = self.browser
        b.el("open-button").click()
        wait_for("an outcome", lambda: b.visible("open-file") or b.visible("open-text") or
                 "error" in b.el("open-status").get_attribute("class"))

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

    def send_page(self, path):
        """Seals and uploads `path` in the page; returns (id, key, link, command)."""
        b = self.browser
        b.open(self.server.url + "/")
        b.el("send-file").send_keys(path)
        b.el("send-button").click()
        wait_for("the send result", lambda: b.visible("send-result") or
                 "error" in b.el("send-status").get_attribute("class"), timeout=60)
        assert b.visible("send-result"), b.text("send-status")
        link = b.el("send-link").get_attribute("value")
        command = b.el("send-command").get_attribute("value")
        m = re.fullmatch(re.escape(self.server.url) + r"/#([^/]+)/([A-Za-z0-9_-]{43}=)", link)
        assert m, link
        self.keys.append(m.group(2))
        return m.group(1), m.group(2), link, command

    def screenshot(self, name, size):
        self.browser.driver.set_window_size(*size)
        self.browser.driver.save_screenshot(os.path.join(self.out, name))


def write_file(name, data):
    work = tempfile.mkdtemp(prefix="ombrix-file-")
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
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
    new = b.drain()
    paths = {re.sub(r"^https?://[^/]+", "", r["url"]) for r in new if r["url"].startswith(run.server.url)}
    assert paths <= {"/", "/app.js", "/app.css", "/favicon.ico"}, paths
    assert run.server.has_item(item_id), "item gone before the button"
    assert "retrieved" not in run.server.log(), run.server.log()
    assert key not in b.driver.current_url, "the key stays in the address bar"
    assert key not in b.driver.title
    run.screenshot("web-open-phone.png", PHONE)
    run.screenshot("web-open-desktop.png", DESKTOP)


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


def test_limit_is_kept_before_sealing(run):
    """A one-letter name and 5,898,198 bytes seal to exactly 10,485,760
    characters, the server's limit; one byte more is refused unsealed."""
    b = run.browser
    assert envelope_length("a", 5898198) == 10485760
    big = write_file("a", os.urandom(5898199))
    before = run.server.items()
    b.open(run.server.url + "/")
    b.drain()
    b.el("send-file").send_keys(big)
    b.el("send-button").click()
    wait_for("the refusal", lambda: "too large" in b.text("send-status"))
    assert not [r for r in b.drain() if "/upload" in r["url"]], "refused, yet uploaded"
    assert run.server.items() == before
    os.truncate(big, 5898198)
    item_id, _, _, _ = run.send_page(big)
    assert os.path.getsize(os.path.join(run.server.store, item_id)) == 10485760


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
    # The same requests from the drop's own page, or from no browser at all, work.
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
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
