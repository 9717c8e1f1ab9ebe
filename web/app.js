// Ombrix in the browser: seals a file exactly as `ombrix send` does and opens
// a drop exactly as `ombrix get` does, with WebCrypto, so that the key never
// leaves this page. The key is kept in memory only: it is never put into a
// request, the console, storage or the title, and a key read from the
// address bar's fragment is removed from the address bar at once.
'use strict';

(() => {
  const kNonceSize = 12;
  const kTagSize = 16;
  const kProofInfo = new TextEncoder().encode('ombrix download proof');

  // ---- Base64, standard ("+/") and URL-safe ("-_"), always padded ----

  const kStandard = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const kUrlSafe = kStandard.slice(0, 62) + '-_';

  function decodeTable(alphabet) {
    const t = new Int8Array(128).fill(-1);
    for (let i = 0; i < 64; i++) t[alphabet.charCodeAt(i)] = i;
    return t;
  }
  const kStandardTable = decodeTable(kStandard);
  const kUrlSafeTable = decodeTable(kUrlSafe);

  function encodeBase64(bytes, urlSafe) {
    const pieces = [];
    const step = 3 * 8192;  // whole quanta, so the pieces join into the whole
    for (let i = 0; i < bytes.length; i += step) {
      pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + step))));
    }
    const text = pieces.join('');
    return urlSafe ? text.replace(/\+/g, '-').replace(/\//g, '_') : text;
  }

  // The bytes of `text`, or null. Line ends are skipped; padding must close
  // the last quantum; the spare bits before the padding are not looked at.
  function decodeBase64(text, urlSafe) {
    const table = urlSafe ? kUrlSafeTable : kStandardTable;
    if (/[\r\n]/.test(text)) text = text.replace(/[\r\n]/g, '');
    const n = text.length;
    if (n % 4 !== 0) return null;
    let pad = 0;
    if (n > 0 && text.charCodeAt(n - 1) === 61) pad = text.charCodeAt(n - 2) === 61 ? 2 : 1;
    const out = new Uint8Array(n / 4 * 3 - pad);
    let o = 0;
    for (let i = 0; i < n; i += 4) {
      const used = i + 4 === n ? 4 - pad : 4;
      let acc = 0;
      for (let k = 0; k < 4; k++) {
        let v = 0;
        if (k < used) {
          const c = text.charCodeAt(i + k);
          v = c < 128 ? table[c] : -1;
          if (v < 0) return null;
        }
        acc = (acc << 6) | v;
      }
      out[o++] = acc >>> 16;
      if (used > 2) out[o++] = (acc >>> 8) & 255;
      if (used > 3) out[o++] = acc & 255;
    }
    return out;
  }

  function encodedLength(n) { return Math.ceil(n / 3) * 4; }

  // ---- The payload record: {"filename":"...","data":"<standard base64>"} ----

  // The inside of a JSON string as `send` writes it: HTML-sensitive
  // characters and the two JavaScript line separators escaped, other
  // controls as \u00xx, a lone surrogate as \ufffd.
  function escapeJson(s) {
    let out = '';
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
        const d = s.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          out += s[i] + s[i + 1];
          i++;
          continue;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) { out += '\\ufffd'; continue; }
      switch (c) {
        case 0x22: out += '\\"'; break;
        case 0x5C: out += '\\\\'; break;
        case 0x08: out += '\\b'; break;
        case 0x0C: out += '\\f'; break;
        case 0x0A: out += '\\n'; break;
        case 0x0D: out += '\\r'; break;
        case 0x09: out += '\\t'; break;
        case 0x3C: out += '\\u003c'; break;
        case 0x3E: out += '\\u003e'; break;
        case 0x26: out += '\\u0026'; break;
        case 0x2028: out += '\\u2028'; break;
        case 0x2029: out += '\\u2029'; break;
        default:
          out += c < 0x20 ? '\\u00' + c.toString(16).padStart(2, '0') : s[i];
      }
    }
    return out;
  }

  const kHead = '{"filename":"';
  const kMiddle = '","data":"';
  const kTail = '"}';

  function utf8Length(s) { return new TextEncoder().encode(s).length; }

  // The length of the envelope text `send` makes of a file, known before
  // anything is read: payload JSON, plus nonce and tag, in base64.
  function envelopeLength(name, size) {
    const json = kHead.length + utf8Length(escapeJson(name)) + kMiddle.length + encodedLength(size) + kTail.length;
    return encodedLength(json + kNonceSize + kTagSize);
  }

  // A small strict JSON reader that keeps what the payload rules need and
  // JSON.parse loses: members in document order (repeated and case-folded
  // names) and numbers as written. Throws on anything that is not JSON.
  class JsonReader {
    constructor(text) { this.s = text; this.i = 0; this.depth = 0; }
    fail() { throw new SyntaxError('not JSON'); }
    space() { while (this.i < this.s.length && ' \t\n\r'.includes(this.s[this.i])) this.i++; }
    document() {
      const v = this.value();
      this.space();
      if (this.i !== this.s.length) this.fail();
      return v;
    }
    value() {
      this.space();
      const c = this.s[this.i];
      if (c === '{' || c === '[') {
        if (++this.depth > 1024) this.fail();
        const v = c === '{' ? this.object() : this.array();
        this.depth--;
        return v;
      }
      if (c === '"') return this.string();
      for (const [word, v] of [['null', null], ['true', true], ['false', false]]) {
        if (this.s.startsWith(word, this.i)) { this.i += word.length; return v; }
      }
      const m = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
      m.lastIndex = this.i;
      const found = m.exec(this.s);
      if (!found) this.fail();
      this.i += found[0].length;
      return { number: found[0] };
    }
    object() {
      const members = [];
      this.i++;
      this.space();
      if (this.s[this.i] === '}') { this.i++; return { members }; }
      for (;;) {
        this.space();
        if (this.s[this.i] !== '"') this.fail();
        const name = this.string();
        this.space();
        if (this.s[this.i++] !== ':') this.fail();
        members.push([name, this.value()]);
        this.space();
        const c = this.s[this.i++];
        if (c === '}') return { members };
        if (c !== ',') this.fail();
      }
    }
    array() {
      const items = [];
      this.i++;
      this.space();
      if (this.s[this.i] === ']') { this.i++; return { items }; }
      for (;;) {
        items.push(this.value());
        this.space();
        const c = this.s[this.i++];
        if (c === ']') return { items };
        if (c !== ',') this.fail();
      }
    }
    unit() {
      const hex = this.s.substr(this.i, 4);
      if (!/^[0-9a-fA-F]{4}$/.test(hex)) this.fail();
      this.i += 4;
      return parseInt(hex, 16);
    }
    string() {
      const s = this.s;
      let out = '';
      let run = ++this.i;
      for (;;) {
        if (this.i >= s.length) this.fail();
        const c = s.charCodeAt(this.i);
        if (c === 0x22) break;
        if (c < 0x20) this.fail();
        if (c !== 0x5C) { this.i++; continue; }
        out += s.slice(run, this.i);
        const e = s[this.i + 1];
        this.i += 2;
        const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[e];
        if (simple !== undefined) {
          out += simple;
        } else if (e === 'u') {
          const u = this.unit();
          if (u >= 0xD800 && u <= 0xDBFF && s.startsWith('\\u', this.i)) {
            const save = this.i;
            this.i += 2;
            const low = this.unit();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              out += String.fromCharCode(u, low);
            } else {
              out += '\uFFFD';
              this.i = save;
            }
          } else {
            out += u >= 0xD800 && u <= 0xDFFF ? '\uFFFD' : String.fromCharCode(u);
          }
        } else {
          this.fail();
        }
        run = this.i;
      }
      out += s.slice(run, this.i);
      this.i++;
      return out;
    }
  }

  function sameName(name, want) { return name.replace(/[A-Z]/g, (c) => c.toLowerCase()) === want; }

  function decodeData(v) {
    if (typeof v === 'string') return decodeBase64(v, false);
    if (v === null || typeof v !== 'object' || !v.items) return null;
    const out = new Uint8Array(v.items.length);
    for (let k = 0; k < v.items.length; k++) {
      const e = v.items[k];
      if (e === null) continue;
      if (e === undefined || typeof e !== 'object' || !e.number || !/^-?(?:0|[1-9][0-9]{0,17})$/.test(e.number)) return null;
      const b = Number(e.number);
      if (b < 0 || b > 255) return null;
      out[k] = b;
    }
    return out;
  }

  // The fast path for the form `send` writes: the long data string is
  // decoded where it lies instead of going through the reader.
  function decodeWrittenForm(text) {
    if (!text.startsWith(kHead) || !text.endsWith(kTail)) return null;
    let i = kHead.length;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    if (i >= text.length || !text.startsWith(kMiddle, i)) return null;
    const data = text.slice(i + kMiddle.length, text.length - kTail.length);
    if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) return null;
    let name;
    try {
      const r = new JsonReader(text.slice(kHead.length - 1, i + 1));
      name = r.document();
    } catch (e) {
      return null;
    }
    const bytes = decodeBase64(data, false);
    return bytes ? { filename: name, data: bytes } : null;
  }

  // The record in a plaintext, or null when the plaintext is legacy text.
  function decodePayload(plain) {
    if (plain.length === 0) return null;
    if (plain[0] === 0xEF && plain[1] === 0xBB && plain[2] === 0xBF) return null;
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain);
    } catch (e) {
      return null;
    }
    const fast = decodeWrittenForm(text);
    if (fast) return fast;
    let root;
    try {
      root = new JsonReader(text).document();
    } catch (e) {
      return null;
    }
    const record = { filename: '', data: new Uint8Array(0) };
    if (root === null) return record;
    if (typeof root !== 'object' || !root.members) return null;
    for (const [name, v] of root.members) {
      const isName = name === 'filename' || (name !== 'data' && sameName(name, 'filename'));
      const isData = !isName && sameName(name, 'data');
      if (isName) {
        if (v === null) record.filename = '';
        else if (typeof v === 'string') record.filename = v;
        else return null;
      } else if (isData) {
        if (v === null) { record.data = new Uint8Array(0); continue; }
        const bytes = decodeData(v);
        if (!bytes) return null;
        record.data = bytes;
      }
    }
    return record;
  }

  // A name that is safe to offer for saving: the part after the last slash
  // or backslash, without control or direction-changing characters, never
  // "." or "..", and never empty.
  function safeName(name) {
    let base = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
    base = base.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '');
    base = base.trim().replace(/[. ]+$/, '');
    if (base.length > 200) base = base.slice(0, 200);
    return base === '' || base === '.' || base === '..' ? 'download' : base;
  }

  // ---- Keys and proofs ----

  // The download proof P: HKDF-SHA256 of the key bytes, empty salt.
  async function downloadProof(keyBytes) {
    const ikm = await crypto.subtle.importKey('raw', keyBytes, 'HKDF', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: kProofInfo }, ikm, 256);
    return new Uint8Array(bits);
  }

  async function verifierText(proof) {
    return encodeBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', proof)), true);
  }

  // ---- HTTP, through XMLHttpRequest for its progress events ----

  function request(method, url, { headers = {}, body = null, type = 'text', onProgress, upload } = {}) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, url);
      xhr.responseType = type;
      for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
      const target = upload ? xhr.upload : xhr;
      if (onProgress) {
        target.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0);
      }
      xhr.onload = () => resolve({ status: xhr.status, statusText: xhr.statusText, body: xhr.response });
      xhr.onerror = () => resolve({ status: 0 });
      xhr.onabort = () => resolve({ status: 0 });
      xhr.send(body);
    });
  }

  // ---- What the person sees ----

  const $ = (id) => document.getElementById(id);

  function say(part, text, kind) {
    const el = $(part + '-status');
    el.textContent = text;
    el.className = 'status' + (kind ? ' ' + kind : '');
  }

  function showProgress(part, loaded, total) {
    const bar = $(part + '-progress');
    bar.hidden = false;
    if (total > 0) {
      bar.value = Math.min(100, (loaded / total) * 100);
    } else {
      bar.removeAttribute('value');  // indeterminate
    }
  }

  function hideProgress(part) { $(part + '-progress').hidden = true; }

  function bytesText(n) {
    if (n < 1024) return n + ' bytes';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1024 / 1024).toFixed(1) + ' MiB';
  }

  // ---- Opening ----

  let pendingLink = null;  // {id, key} from the address bar, until opened
  let busy = false;
  let savedUrl = null;

  function resetOpenResult() {
    $('open-file').hidden = true;
    $('open-text').hidden = true;
    $('open-text-body').textContent = '';
    if (savedUrl) URL.revokeObjectURL(savedUrl);
    savedUrl = null;
    hideProgress('open');
  }

  function readLink() {
    const fragment = location.hash.slice(1);
    if (!fragment) return;
    // The key leaves the address bar, its history entry and any bookmark
    // made from here on; it stays in this page's memory only.
    history.replaceState(null, '', location.pathname + location.search);
    let text = fragment;
    try { text = decodeURIComponent(fragment); } catch (e) { /* kept as written */ }
    const slash = text.indexOf('/');
    resetOpenResult();
    // A person who follows a link came to open it: that part goes first.
    document.querySelector('main').prepend($('open'));
    if (slash <= 0 || slash === text.length - 1) {
      pendingLink = null;
      $('open-link').hidden = true;
      say('open', 'This link is incomplete: it needs an identifier and a key after the "#". Nothing was fetched.', 'error');
      return;
    }
    pendingLink = { id: text.slice(0, slash), key: text.slice(slash + 1) };
    $('open-link-id').textContent = pendingLink.id;
    $('open-link').hidden = false;
    $('open-form-hint').textContent = 'Or paste another identifier and key here.';
    say('open', '');
    $('open-button').focus();
  }

  async function openDrop(id, keyText) {
    resetOpenResult();
    id = id.trim();
    keyText = keyText.trim();
    if (id === '') return say('open', 'Enter the identifier of the drop. Nothing was fetched.', 'error');
    const key = decodeBase64(keyText, true);
    if (!key || key.length === 0) {
      return say('open', 'That key is not well formed: a key is 44 letters, digits, "-" and "_", ending in "=". Nothing was fetched.', 'error');
    }
    let aesKey;
    try {
      aesKey = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
    } catch (e) {
      return say('open', 'This browser cannot use a key of this length. Nothing was fetched: open it with the ombrix command.', 'error');
    }
    say('open', 'Fetching the drop…');
    showProgress('open', 0, 0);
    const proof = encodeBase64(await downloadProof(key), true);
    const reply = await request('GET', '/download/' + encodeURIComponent(id), {
      headers: { 'Ombrix-Proof': proof },
      onProgress: (loaded, total) => showProgress('open', loaded, total),
    });
    hideProgress('open');
    if (reply.status === 403) {
      $('open-id').value = id;
      return say('open', 'The key is wrong. The drop is still on the server: try again with the right key.', 'error');
    }
    if (reply.status === 404) {
      return say('open', 'This drop is gone: it was opened already, it expired, or it never existed.', 'error');
    }
    if (reply.status === 0) return say('open', 'The server could not be reached. Nothing was opened.', 'error');
    if (reply.status !== 200) {
      return say('open', 'The server answered ' + reply.status + ' ' + reply.statusText + '. Nothing was opened.', 'error');
    }
    // The item is burnt now: neither the link nor a pasted key is of any
    // further use, and neither stays on screen.
    pendingLink = null;
    $('open-link').hidden = true;
    $('open-key').value = '';
    say('open', 'Opening…');
    const sealed = decodeBase64(reply.body, true);
    let plain = null;
    if (sealed && sealed.length >= kNonceSize + kTagSize) {
      try {
        plain = new Uint8Array(await crypto.subtle.decrypt(
          { name: 'AES-GCM', iv: sealed.subarray(0, kNonceSize), tagLength: 128 }, aesKey, sealed.subarray(kNonceSize)));
      } catch (e) {
        plain = null;
      }
    }
    if (!plain) {
      return say('open', 'This drop cannot be opened: it was changed on the way, or it was sealed with another key. The server has deleted it.', 'error');
    }
    const record = decodePayload(plain);
    if (!record) {
      $('open-text-body').textContent = new TextDecoder('utf-8').decode(plain);
      $('open-text').hidden = false;
      say('open', 'Done. The drop held text, shown below; the server has deleted it.', 'done');
      $('open-text-body').focus();
      return;
    }
    const name = safeName(record.filename);
    savedUrl = URL.createObjectURL(new Blob([record.data], { type: 'application/octet-stream' }));
    const save = $('open-save');
    save.href = savedUrl;
    save.download = name;
    save.textContent = 'Save ' + name + ' (' + bytesText(record.data.length) + ')';
    $('open-file').hidden = false;
    say('open', 'Done. The file is unsealed and the server has deleted the drop.', 'done');
    save.focus();
  }

  // ---- Sending ----

  async function serverLimit() {
    const reply = await request('GET', '/limits', { type: 'json' });
    if (reply.status !== 200 || !reply.body || typeof reply.body.max_file_size !== 'number') return null;
    return reply.body.max_file_size;
  }

  async function seal(file) {
    const data = new Uint8Array(await file.arrayBuffer());
    const json = kHead + escapeJson(file.name) + kMiddle + encodeBase64(data, false) + kTail;
    const key = crypto.getRandomValues(new Uint8Array(32));
    const nonce = crypto.getRandomValues(new Uint8Array(kNonceSize));
    const aesKey = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
    const sealed = new Uint8Array(await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, tagLength: 128 }, aesKey, new TextEncoder().encode(json)));
    const envelope = new Uint8Array(kNonceSize + sealed.length);
    envelope.set(nonce);
    envelope.set(sealed, kNonceSize);
    return { key, text: encodeBase64(envelope, true) };
  }

  async function sendFile(file) {
    $('send-result').hidden = true;
    say('send', 'Asking the server for its size limit…');
    const limit = await serverLimit();
    if (limit === null) return say('send', 'The server did not say how large a drop may be. Nothing was sent.', 'error');
    const length = envelopeLength(file.name, file.size);
    if (length > limit) {
      return say('send', 'This file is too large for this server: sealed, it would be ' + bytesText(length) +
        ', and the server takes at most ' + bytesText(limit) + '. Nothing was sent.', 'error');
    }
    say('send', 'Sealing ' + file.name + '…');
    let sealed;
    try {
      sealed = await seal(file);
    } catch (e) {
      return say('send', 'The file could not be read or sealed. Nothing was sent.', 'error');
    }
    if (sealed.text.length !== length) return say('send', 'Sealing went wrong. Nothing was sent.', 'error');
    const verifier = await verifierText(await downloadProof(sealed.key));
    say('send', 'Uploading…');
    showProgress('send', 0, sealed.text.length);
    const reply = await request('POST', '/upload', {
      headers: { 'Content-Type': 'text/plain', 'Ombrix-Verifier': verifier },
      body: new Blob([sealed.text], { type: 'text/plain' }),
      upload: true,
      onProgress: (loaded, total) => {
        showProgress('send', loaded, total);
        say('send', 'Uploading… ' + Math.floor(total > 0 ? (loaded / total) * 100 : 0) + '%');
      },
    });
    hideProgress('send');
    if (reply.status === 0) return say('send', 'The server could not be reached. Nothing was sent.', 'error');
    if (reply.status === 413) return say('send', 'The server refused the drop as too large.', 'error');
    if (reply.status !== 200) {
      return say('send', 'The server refused the drop: ' + reply.status + ' ' + reply.statusText + '.', 'error');
    }
    const id = reply.body;
    const keyText = encodeBase64(sealed.key, true);
    $('send-link').value = location.origin + '/#' + id + '/' + keyText;
    $('send-command').value = 'ombrix get -host ' + location.origin + ' -id ' + id + ' -key ' + keyText;
    $('send-result').hidden = false;
    say('send', 'Done. The drop is on the server, sealed; only the link below opens it.', 'done');
    $('send-link').focus();
    $('send-link').select();
  }

  async function copyField(button) {
    const field = $(button.dataset.copy);
    let ok = false;
    try {
      await navigator.clipboard.writeText(field.value);
      ok = true;
    } catch (e) {
      // Without the clipboard interface (plain HTTP away from localhost) the
      // selection is copied the older way.
      field.focus();
      field.select();
      ok = document.execCommand('copy');
    }
    const label = button.dataset.label || button.textContent;
    button.dataset.label = label;
    button.textContent = ok ? 'Copied' : 'Select and copy';
    setTimeout(() => { button.textContent = label; }, 2000);
  }

  // One operation at a time; the buttons say so by being disabled.
  function guarded(work) {
    return async (...args) => {
      if (busy) return;
      busy = true;
      const buttons = document.querySelectorAll('#open-button, #open-form button, #send-button');
      buttons.forEach((b) => { b.disabled = true; });
      try {
        await work(...args);
      } finally {
        busy = false;
        buttons.forEach((b) => { b.disabled = false; });
      }
    };
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('open-button').addEventListener('click', guarded(() => {
      if (pendingLink) return openDrop(pendingLink.id, pendingLink.key);
    }));
    // The forms never submit anywhere: the page does the work itself.
    const openForm = guarded(() => openDrop($('open-id').value, $('open-key').value));
    $('open-form').addEventListener('submit', (e) => { e.preventDefault(); openForm(); });
    const sendForm = guarded(async () => {
      const file = $('send-file').files[0];
      if (!file) return say('send', 'Pick a file first.', 'error');
      await sendFile(file);
    });
    $('send-form').addEventListener('submit', (e) => { e.preventDefault(); sendForm(); });
    document.querySelectorAll('[data-copy]').forEach((b) => b.addEventListener('click', () => copyField(b)));
    window.addEventListener('hashchange', readLink);
    readLink();
  });
})();
