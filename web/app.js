// Ombrix in the browser: seals a file or a text exactly as `ombrix send` does
// and opens a drop exactly as `ombrix get` does, in either form, with
// WebCrypto, so that the key never leaves this page. The key is kept in
// memory only: it is never put into a request, the console, storage or the
// title, and a key read from the address bar's fragment is removed from the
// address bar at once (the browser's own history still holds the link as it
// was opened; the page's help says so).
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

  // A name that is safe to offer for saving, by the rule `ombrix get` keeps:
  // the part after the last slash, without control characters (Unicode Cc)
  // or format characters (Cf, the direction-changing ones among them); then,
  // for the browser, never "." or "..", and never empty. The browser itself
  // replaces what the local file system cannot take, a backslash among them.
  function safeName(name) {
    let base = name.slice(name.lastIndexOf('/') + 1);
    base = base.replace(/[\p{Cc}\p{Cf}]/gu, '');
    base = base.trim().replace(/[. ]+$/, '');
    if (base.length > 200) base = base.slice(0, /[\uD800-\uDBFF]/.test(base[199]) ? 199 : 200);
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

  // ---- The stream form ----
  //
  // Body = magic || 16-byte salt || sealed segments. File key = HKDF-SHA256
  // of the drop key with the salt and "ombrix stream v1". The plaintext is a
  // 4-byte big-endian length n, n bytes of metadata JSON
  // {"filename":...,"size":...}, then the file, cut into pieces of 65,536
  // bytes (the last 1 to 65,536); piece i is AES-256-GCM under the file key
  // with nonce i (11 bytes, big-endian) || 01 for the last piece, 00 else.

  const kStreamMagic = new Uint8Array([0x89, 0x4F, 0x4D, 0x42, 0x53, 0x31, 0x0D, 0x0A]);
  const kSaltSize = 16;
  const kStreamHeader = kStreamMagic.length + kSaltSize;
  const kSegment = 65536;
  const kSealedSegment = kSegment + kTagSize;
  const kMaxMetadata = 16384;
  const kStreamInfo = new TextEncoder().encode('ombrix stream v1');
  // Files up to this size go in the first form, as `ombrix send` sends them,
  // so that any `ombrix get` opens what the page sends.
  const kFirstFormMaxFile = 10 * 1024 * 1024;
  // The longest first-form item the page takes: it is opened whole in memory.
  const kMaxTextReply = 32 * 1024 * 1024;
  // The largest stream the page keeps in a blob for a Save link, where the
  // browser lets it write no file as it goes.
  const kMaxHeldStream = 256 * 1024 * 1024;
  // Segments read and sealed per slice of the file (1 MiB).
  const kSegmentsPerSlice = 16;
  // Sealed bytes gathered before they are handed to the browser's blob store.
  const kBlobBatch = 8 * 1024 * 1024;
  // The name a text secret is sealed under, so that `ombrix get` saves it as
  // "downloaded_secret-message.txt" and this page shows it as text.
  const kTextName = 'secret-message.txt';

  function streamMetadata(name, size) {
    return new TextEncoder().encode('{"filename":"' + escapeJson(name) + '","size":' + size + '}');
  }

  function streamBodySize(metaLength, size) {
    const plain = 4 + metaLength + size;
    return kStreamHeader + plain + kTagSize * Math.ceil(plain / kSegment);
  }

  function segmentNonce(i, last) {
    const nonce = new Uint8Array(kNonceSize);
    for (let k = 10, v = i; k >= 0 && v > 0; k--, v = Math.floor(v / 256)) nonce[k] = v % 256;
    nonce[11] = last ? 1 : 0;
    return nonce;
  }

  async function streamKey(dropKey, salt, usage) {
    const ikm = await crypto.subtle.importKey('raw', dropKey, 'HKDF', false, ['deriveKey']);
    return crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: kStreamInfo }, ikm,
      { name: 'AES-GCM', length: 256 }, false, [usage]);
  }

  // A failure that the person is told about in these words.
  class Refusal extends Error {}

  // Where the sealed body of a stream is written as it is made, so that the
  // page holds only the slice in hand: a file in the origin's private file
  // system, which the upload then reads from disk; where the browser has
  // none, the browser's blob store, in batches (which Chromium keeps outside
  // the page's heap, but within quotas of its own).
  async function sealedStore() {
    if (navigator.storage && navigator.storage.getDirectory) {
      try {
        const dir = await navigator.storage.getDirectory();
        const name = 'sealing-' + encodeBase64(crypto.getRandomValues(new Uint8Array(12)), true);
        const handle = await dir.getFileHandle(name, { create: true });
        const writable = await handle.createWritable();
        let closed = false;
        return {
          add: (buf) => writable.write(buf),
          async finish() {
            await writable.close();
            closed = true;
            return handle.getFile();
          },
          async discard() {
            if (!closed) await writable.abort().catch(() => {});
            await dir.removeEntry(name).catch(() => {});
          },
        };
      } catch (e) {
        // No private file system here (a private window, a policy): the blob store.
      }
    }
    // Side by side, as in heldSink.
    let batches = [];
    let parts = [];
    let held = 0;
    return {
      add(buf) {
        parts.push(buf);
        held += buf.byteLength;
        if (held >= kBlobBatch) {
          batches.push(new Blob(parts));
          parts = [];
          held = 0;
        }
      },
      finish() { return new Blob([...batches, ...parts], { type: 'application/octet-stream' }); },
      discard() { parts = []; batches = []; },
    };
  }

  // Sealing leftovers of a page that was closed mid-way: sealed bytes only,
  // but of no further use. Only old ones go, so that another tab's upload in
  // progress keeps its file.
  async function clearSealedStore() {
    try {
      const dir = await navigator.storage.getDirectory();
      for await (const [name, handle] of dir.entries()) {
        if (!name.startsWith('sealing-') || handle.kind !== 'file') continue;
        const file = await handle.getFile();
        if (file.lastModified < Date.now() - 86400 * 1000) await dir.removeEntry(name).catch(() => {});
      }
    } catch (e) { /* nothing to clear */ }
  }

  // Seals `blob` under `name` into `store` in the stream form, a slice at a
  // time, and returns the sealed body as a Blob.
  async function sealStream(blob, name, key, salt, store, onProgress) {
    const meta = streamMetadata(name, blob.size);
    if (meta.length > kMaxMetadata) throw new Refusal('The file name is too long to send. Nothing was sent.');
    const aesKey = await streamKey(key, salt, 'encrypt');
    const prefix = new Uint8Array(4 + meta.length);
    new DataView(prefix.buffer).setUint32(0, meta.length);
    prefix.set(meta, 4);
    const total = prefix.length + blob.size;
    const count = Math.ceil(total / kSegment);
    const head = new Uint8Array(kStreamHeader);
    head.set(kStreamMagic);
    head.set(salt, kStreamMagic.length);
    await store.add(head);
    for (let first = 0; first < count; first += kSegmentsPerSlice) {
      const from = first * kSegment;
      const to = Math.min(total, from + kSegmentsPerSlice * kSegment);
      // Past the first slice the plaintext is the file's own bytes, sealed
      // where they were read.
      const inPrefix = Math.max(0, Math.min(prefix.length, to) - from);
      const start = from + inPrefix - prefix.length;
      const bytes = new Uint8Array(await blob.slice(start, start + (to - from - inPrefix)).arrayBuffer());
      if (bytes.length !== to - from - inPrefix) throw new Refusal('The file changed while it was read. Nothing was sent.');
      let plain = bytes;
      if (inPrefix > 0) {
        plain = new Uint8Array(to - from);
        plain.set(prefix.subarray(from, from + inPrefix));
        plain.set(bytes, inPrefix);
      }
      const pieces = [];
      for (let i = first; i < Math.min(count, first + kSegmentsPerSlice); i++) {
        const at = (i - first) * kSegment;
        pieces.push(crypto.subtle.encrypt({ name: 'AES-GCM', iv: segmentNonce(i, i === count - 1), tagLength: 128 },
          aesKey, plain.subarray(at, Math.min(plain.length, at + kSegment))));
      }
      for (const p of await Promise.all(pieces)) await store.add(p);
      onProgress(to, total);
    }
    return store.finish();
  }

  // The filename and size of a stream's metadata (the size is null for a
  // stream sealed without its length, from a pipe or a folder: the flag of
  // its last segment alone says where it ends), whether it is a folder (a
  // tar archive, saved as one), or a reason it is damaged.
  function parseStreamMetadata(bytes) {
    let root;
    try {
      root = new JsonReader(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes)).document();
    } catch (e) {
      return { damaged: 'metadata is not JSON' };
    }
    if (root === null || typeof root !== 'object' || !root.members) return { damaged: 'metadata is not a JSON object' };
    let filename = null;
    let size = null;
    let folder = false;
    for (const [name, v] of root.members) {  // a repeated member takes its last value
      if (name === 'filename') {
        if (typeof v !== 'string') return { damaged: 'file name in metadata is not a string' };
        filename = v;
      } else if (name === 'size') {
        if (v === null || typeof v !== 'object' || !v.number || !/^(?:0|[1-9][0-9]*)$/.test(v.number) ||
            BigInt(v.number) >= 2n ** 63n) {
          return { damaged: 'size in metadata is not an integer from 0 to 2^63-1' };
        }
        size = Number(v.number);
      } else if (name === 'folder') {
        if (typeof v !== 'boolean') return { damaged: 'folder in metadata is not true or false' };
        folder = v;
      }
    }
    if (filename === null) return { damaged: 'metadata has no file name' };
    // A folder comes as the tar archive it was sent as.
    if (folder && !/\.tar$/i.test(filename)) filename += '.tar';
    return { filename, size, folder };
  }

  // Why a stream did not open: "key" for a tag that did not verify (a
  // changed body or another key), "damaged" with a reason for a body whose
  // structure is wrong, "broken" for a body that stopped coming.
  class OpenFault extends Error {
    constructor(kind, reason) { super(reason || kind); this.kind = kind; this.reason = reason || ''; }
  }

  // Reads a byte stream in pieces of exactly the size asked for: take(n)
  // gives the next n bytes as a view that holds until the next call. Reads
  // straight into one buffer where the stream lets its reader bring one
  // (which leaves no received chunk behind for the collector), else copies.
  function byteTaker(body, onReceived) {
    let buffer = new ArrayBuffer(kSealedSegment);
    let received = 0;
    let byob = null;
    try { byob = body.getReader({ mode: 'byob' }); } catch (e) { byob = null; }
    const reader = byob || body.getReader();
    let chunk = new Uint8Array(0);
    let at = 0;
    const read = async (view) => {
      let r;
      try {
        r = view ? await reader.read(view) : await reader.read();
      } catch (e) {
        throw new OpenFault('broken');
      }
      if (r.done || !r.value) throw new OpenFault('broken');
      received += r.value.byteLength;
      onReceived(received);
      return r.value;
    };
    return async (n) => {
      for (let o = 0; o < n;) {
        if (byob) {
          const got = await read(new Uint8Array(buffer, o, n - o));
          buffer = got.buffer;
          o += got.byteLength;
          continue;
        }
        if (at === chunk.length) {
          chunk = await read(null);
          at = 0;
        }
        const k = Math.min(n - o, chunk.length - at);
        new Uint8Array(buffer, o, k).set(chunk.subarray(at, at + k));
        o += k;
        at += k;
      }
      return new Uint8Array(buffer, 0, n);
    };
  }

  // Opens a stream body of `length` bytes from `body` (the reply's stream). Each segment is checked before any of its bytes reaches
  // `sink`: sink.start(info) once the metadata verified and agrees with the
  // length, sink.write(bytes) for each segment's file bytes, in order.
  async function openStream(body, length, key, sink, onProgress) {
    if (length < kStreamHeader + kTagSize + 1) throw new OpenFault('damaged', 'too short');
    const count = Math.ceil((length - kStreamHeader) / kSealedSegment);
    const lastLength = length - kStreamHeader - (count - 1) * kSealedSegment;
    if (lastLength === kTagSize) throw new OpenFault('damaged', 'empty last segment');
    const take = byteTaker(body, (received) => onProgress(received, length));
    const head = (await take(kStreamHeader)).slice();
    if (!kStreamMagic.every((b, i) => head[i] === b)) throw new OpenFault('damaged', 'not a stream');
    const aesKey = await streamKey(key, head.subarray(kStreamMagic.length), 'decrypt');
    let expected = 0;
    let written = 0;
    for (let i = 0; i < count; i++) {
      const last = i === count - 1;
      const n = last ? lastLength : kSealedSegment;
      const segment = await take(n);
      let plain;
      try {
        plain = new Uint8Array(await crypto.subtle.decrypt(
          { name: 'AES-GCM', iv: segmentNonce(i, last), tagLength: 128 }, aesKey, segment));
      } catch (e) {
        throw new OpenFault('key');
      }
      if (i === 0) {
        if (plain.length < 4) throw new OpenFault('damaged', 'metadata cut short');
        const m = new DataView(plain.buffer).getUint32(0);
        if (m > kMaxMetadata) throw new OpenFault('damaged', 'metadata too long');
        if (plain.length < 4 + m) throw new OpenFault('damaged', 'metadata cut short');
        const info = parseStreamMetadata(plain.subarray(4, 4 + m));
        if (info.damaged) throw new OpenFault('damaged', info.damaged);
        if (info.size === null) {
          // Sealed without its length: the body's own length says it.
          info.size = length - kStreamHeader - count * kTagSize - 4 - m;
        }
        const wanted = streamBodySize(m, info.size);
        if (wanted !== length) {
          throw new OpenFault('damaged', wanted > length ? 'less data than the metadata says' : 'more data than the metadata says');
        }
        expected = info.size;
        await sink.start(info);
        plain = plain.slice(4 + m);
      }
      written += plain.length;
      if (plain.length > 0) await sink.write(plain);
    }
    if (written !== expected) throw new OpenFault('damaged', 'less data than the metadata says');
  }

  // ---- Where an opened stream goes ----

  // The File System Access API: the person picks the file before anything
  // is fetched; the browser writes into a temporary beside it and puts it in
  // place only when the whole stream has verified (abort leaves nothing).
  async function pickedFileSink(suggestedName) {
    const handle = await window.showSaveFilePicker({ suggestedName });
    const writable = await handle.createWritable();
    return {
      where: 'picked',
      handle,
      start() {},
      write(bytes) { return writable.write(bytes); },
      close() { return writable.close(); },
      abort() { return writable.abort().catch(() => {}); },
    };
  }

  let saveWorker = null;  // the registration of save-worker.js, once it is active

  function startSaveWorker() {
    if (!window.isSecureContext || !navigator.serviceWorker) return;
    navigator.serviceWorker.register('/save-worker.js', { scope: '/save-worker/' }).then((reg) => {
      const settle = () => { if (reg.active) saveWorker = reg; };
      settle();
      const pending = reg.installing || reg.waiting;
      if (pending) pending.addEventListener('statechange', settle);
    }).catch(() => { /* the page then saves in memory, within its limit */ });
  }

  // A download served by the page's worker. The download is asked for before
  // the drop is fetched, and the worker must have answered that it took the
  // request, so that a browser that would not route it through the worker
  // burns nothing. Its name is sent once the metadata verified.
  async function workerSink(reg) {
    const token = encodeBase64(crypto.getRandomValues(new Uint8Array(18)), true);
    const channel = new MessageChannel();
    const port = channel.port1;
    let credit = 0;
    let waiter = null;
    let cancelled = false;
    let ready;
    let requested;
    const wasReady = new Promise((r) => { ready = r; });
    const wasRequested = new Promise((r) => { requested = r; });
    const wake = () => { if (waiter) { const w = waiter; waiter = null; w(); } };
    const within = (promise) => Promise.race([promise, new Promise((r) => setTimeout(() => r(false), 10000))]);
    port.onmessage = (event) => {
      const t = event.data && event.data.type;
      if (t === 'ready') ready(true);
      else if (t === 'requested') requested(true);
      else if (t === 'pull') { credit++; wake(); }
      else if (t === 'cancelled') { cancelled = true; wake(); }
    };
    reg.active.postMessage({ type: 'announce', token }, [channel.port2]);
    // The worker must know the token before the browser asks it for the path.
    if (!await within(wasReady)) {
      port.close();
      return null;
    }
    // A plain link: the worker answers it with an attachment, which the
    // browser saves while the page stays. (A link with a download attribute
    // would bypass the worker.) Where no worker answers, the server's own
    // reply to this path is 204, which leaves the page in place as well.
    const a = document.createElement('a');
    a.href = '/save-worker/' + token;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    if (!await within(wasRequested)) {
      port.postMessage({ type: 'abort' });
      port.close();
      return null;
    }
    // A message to the worker now and then, so that a slow download does not
    // find it stopped as idle.
    const keepalive = setInterval(() => { if (reg.active) reg.active.postMessage({ type: 'keepalive' }); }, 20000);
    return {
      where: 'download',
      start(info) { port.postMessage({ type: 'start', name: safeName(info.filename), size: info.size }); },
      async write(bytes) {
        while (credit === 0 && !cancelled) await new Promise((r) => { waiter = r; });
        if (cancelled) throw new Refusal('The download was cancelled in the browser.');
        credit--;
        port.postMessage({ type: 'data', bytes: bytes.buffer }, [bytes.buffer]);
      },
      close() {
        clearInterval(keepalive);
        port.postMessage({ type: 'end' });
      },
      abort() {
        clearInterval(keepalive);
        port.postMessage({ type: 'abort' });
      },
    };
  }

  // The file kept in the page's blob store, for a Save link at the end.
  // The batches stay side by side: a blob nested in a blob nested in a blob
  // breaks in Chromium once the nesting runs deep.
  function heldSink() {
    let batches = [];
    let parts = [];
    let held = 0;
    return {
      where: 'held',
      blob: null,
      start() {},
      write(bytes) {
        parts.push(bytes);
        held += bytes.length;
        if (held >= kBlobBatch) {
          batches.push(new Blob(parts));
          parts = [];
          held = 0;
        }
      },
      close() { this.blob = new Blob([...batches, ...parts], { type: 'application/octet-stream' }); },
      abort() { parts = []; batches = []; },
    };
  }

  // Where this browser can put a stream of `length` bytes: a picked file, a
  // worker download or, up to kMaxHeldStream, the page's blob store. null
  // when the person cancelled the picker; a Refusal when none fits.
  async function chooseSink(length, suggestedName) {
    if (typeof window.showSaveFilePicker === 'function') {
      try {
        return await pickedFileSink(suggestedName);
      } catch (e) {
        if (e && e.name === 'AbortError') return null;
        // Not allowed here (no user gesture left, a policy): the next way.
      }
    }
    if (saveWorker && saveWorker.active) {
      const sink = await workerSink(saveWorker);
      if (sink) return sink;
    }
    if (length <= kMaxHeldStream) return heldSink();
    throw new Refusal('This browser cannot save a drop of ' + bytesText(length) + ' from this page: it lets the ' +
      'page write no file as it goes. The drop is still on the server: open it with the ombrix command or in ' +
      'another browser.');
  }

  // ---- HTTP, through XMLHttpRequest for its upload progress events ----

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

  function bytesText(n) {
    if (n < 1024) return n + ' bytes';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MiB';
    return (n / 1024 / 1024 / 1024).toFixed(2) + ' GiB';
  }

  function durationText(seconds) {
    seconds = Math.max(0, Math.round(seconds));
    if (seconds < 60) return seconds + ' s';
    if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
    return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
  }

  function retentionText(seconds) {
    const units = [[86400, 'day'], [3600, 'hour'], [60, 'minute'], [1, 'second']];
    for (const [size, word] of units) {
      // "24 hours" reads better than "1 day"; whole days from two on.
      if (seconds >= (size === 86400 ? 2 * size : size) && seconds % size === 0) {
        const n = seconds / size;
        return n + ' ' + word + (n === 1 ? '' : 's');
      }
    }
    return durationText(seconds);
  }

  // A progress bar with its line of text: "<step>: 3.0 MiB of 12.0 MiB,
  // 1.5 MiB/s, 6 s left". The rate is taken over the last few seconds.
  class Progress {
    constructor(part) {
      this.bar = $(part + '-progress');
      this.line = $(part + '-progress-text');
      this.step = '';
    }
    begin(step) {
      this.step = step;
      this.samples = [[performance.now(), 0]];
      this.shown = 0;
      this.bar.hidden = false;
      this.line.hidden = false;
      this.bar.value = 0;
      this.line.textContent = step + '…';
    }
    update(done, total) {
      const now = performance.now();
      this.samples.push([now, done]);
      while (this.samples.length > 2 && now - this.samples[0][0] > 3000) this.samples.shift();
      if (total > 0) this.bar.value = Math.min(100, (done / total) * 100);
      if (now - this.shown < 200 && done < total) return;  // the text changes a few times a second
      this.shown = now;
      const [t0, d0] = this.samples[0];
      const rate = now > t0 ? ((done - d0) * 1000) / (now - t0) : 0;
      let text = this.step + ': ' + bytesText(done) + ' of ' + bytesText(total);
      if (rate > 0 && done < total) {
        text += ', ' + bytesText(rate) + '/s, ' + durationText((total - done) / rate) + ' left';
      }
      this.line.textContent = text;
    }
    end() {
      this.bar.hidden = true;
      this.line.hidden = true;
    }
  }

  // The link as a QR code on a canvas: dark modules on white whatever the
  // colour scheme, four modules of quiet zone, drawn by the vendored encoder.
  function drawQr(canvas, text) {
    const qr = qrcode(0, 'M');
    qr.addData(text);
    qr.make();
    const n = qr.getModuleCount();
    const scale = 4;
    const quiet = 4;
    canvas.width = canvas.height = (n + 2 * quiet) * scale;
    const g = canvas.getContext('2d');
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#000000';
    for (let r = 0; r < n; r++) {
      for (let c = 0; c < n; c++) {
        if (qr.isDark(r, c)) g.fillRect((c + quiet) * scale, (r + quiet) * scale, scale, scale);
      }
    }
  }

  // ---- Limits ----

  let limits = null;  // {max_file_size, retention_seconds} once known

  async function loadLimits() {
    const reply = await request('GET', '/limits', { type: 'json' });
    if (reply.status !== 200 || !reply.body || typeof reply.body.max_file_size !== 'number') return null;
    limits = reply.body;
    let text = 'On this server a drop may be up to ' + bytesText(limits.max_file_size) + ' sealed';
    if (typeof limits.retention_seconds === 'number' && limits.retention_seconds > 0) {
      text += ', and one that nobody opens is deleted after ' + retentionText(limits.retention_seconds);
    }
    $('limits').textContent = text + '.';
    return limits;
  }

  // ---- Opening ----

  let pendingLink = null;  // {id, key} from the address bar, until opened; key null for a split link
  let busy = false;
  let savedUrl = null;
  const openProgress = { current: null };

  function resetOpenResult() {
    $('open-file').hidden = true;
    $('open-text').hidden = true;
    $('open-saved').hidden = true;
    $('open-text-body').textContent = '';
    if (savedUrl) URL.revokeObjectURL(savedUrl);
    savedUrl = null;
    if (openProgress.current) openProgress.current.end();
  }

  // The form shows the fields the situation needs, and has one button.
  function showOpenForm(mode) {
    $('open-link').hidden = mode === 'paste';
    $('open-id-row').hidden = mode !== 'paste';
    $('open-key-row').hidden = mode === 'link';
    $('open-form-hint').hidden = mode !== 'paste';
  }

  function readLink() {
    const fragment = location.hash.slice(1);
    if (!fragment) return;
    // The key leaves the address bar and this page's history entry; the
    // browser's own history and session files keep the link as it was opened.
    history.replaceState(null, '', location.pathname + location.search);
    let text = fragment;
    try { text = decodeURIComponent(fragment); } catch (e) { /* kept as written */ }
    const slash = text.indexOf('/');
    resetOpenResult();
    // A person who follows a link came to open it: that part goes first.
    document.querySelector('main').prepend($('open'));
    const id = slash < 0 ? text : text.slice(0, slash);
    const key = slash < 0 ? '' : text.slice(slash + 1);
    if (id === '') {
      pendingLink = null;
      showOpenForm('paste');
      say('open', 'This link is incomplete: it needs an identifier after the "#". Nothing was fetched.', 'error');
      return;
    }
    pendingLink = { id, key: key === '' ? null : key };
    $('open-link-id').textContent = id;
    $('open-key').value = '';
    if (pendingLink.key === null) {
      showOpenForm('split');
      $('open-link-ask').hidden = false;
      say('open', '');
      $('open-key').focus();
    } else {
      showOpenForm('link');
      $('open-link-ask').hidden = true;
      say('open', '');
      $('open-button').focus();
    }
  }

  function burntSay(text) {
    // The item is burnt now: neither the link nor a pasted key is of any
    // further use, and neither stays on screen.
    pendingLink = null;
    showOpenForm('paste');
    $('open-key').value = '';
    if (text) say('open', text, 'error');
  }

  const kChanged = 'This drop cannot be opened: it was changed on the way, or it was sealed with another key. ' +
    'The server has deleted it.';

  async function openDrop(id, keyText) {
    resetOpenResult();
    id = id.trim();
    keyText = keyText.trim();
    if (id === '') return say('open', 'Enter the identifier of the drop. Nothing was fetched.', 'error');
    if (keyText === '') return say('open', 'Enter the key of the drop. Nothing was fetched.', 'error');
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
    const url = '/download/' + encodeURIComponent(id);
    const proof = encodeBase64(await downloadProof(key), true);
    say('open', 'Asking the server about the drop…');
    // A HEAD leaves the item in place: the page learns the length and the
    // form before it takes anything.
    let head;
    try {
      head = await fetch(url, { method: 'HEAD', headers: { 'Ombrix-Proof': proof }, cache: 'no-store' });
    } catch (e) {
      return say('open', 'The server could not be reached. Nothing was fetched.', 'error');
    }
    if (head.status === 403) {
      $('open-id').value = id;
      if (pendingLink) {
        // The link's key is wrong: the person may type the right one.
        pendingLink.key = null;
        showOpenForm('split');
        $('open-link-ask').hidden = false;
      }
      return say('open', 'The key is wrong. The drop is still on the server: try again with the right key.', 'error');
    }
    if (head.status === 404) {
      return say('open', 'This drop is gone: it was opened already, it expired, or it never existed.', 'error');
    }
    if (head.status !== 200) {
      return say('open', 'The server answered ' + head.status + ' ' + head.statusText + '. Nothing was fetched.', 'error');
    }
    const length = Number(head.headers.get('Content-Length'));
    const form = head.headers.get('Ombrix-Form');
    if (form === 'stream') {
      if (!Number.isSafeInteger(length) || length < kStreamHeader + kTagSize + 1) {
        return say('open', 'This drop is damaged (too short to be whole), so it was not fetched. It is still on ' +
          'the server.', 'error');
      }
      return openStreamDrop(url, proof, id, key, length);
    }
    if (form !== 'text') {
      return say('open', 'This drop is in a form this page does not know, so it was not fetched. It is still on ' +
        'the server: the ombrix command may open it.', 'error');
    }
    if (!(length <= kMaxTextReply)) {
      return say('open', 'This drop is ' + bytesText(length) + ' of text, more than this page opens in memory. ' +
        'It is still on the server: open it with the ombrix command.', 'error');
    }
    say('open', 'Fetching the drop…');
    const progress = openProgress.current = new Progress('open');
    progress.begin('Fetching');
    const reply = await request('GET', url, {
      headers: { 'Ombrix-Proof': proof },
      onProgress: (loaded, total) => progress.update(loaded, total || length),
    });
    progress.end();
    if (reply.status === 403) {
      return say('open', 'The key is wrong. The drop is still on the server: try again with the right key.', 'error');
    }
    if (reply.status === 404) {
      return say('open', 'This drop is gone: it was opened already, it expired, or it never existed.', 'error');
    }
    if (reply.status === 0) return say('open', 'The server could not be reached. Nothing was opened.', 'error');
    if (reply.status !== 200) {
      return say('open', 'The server answered ' + reply.status + ' ' + reply.statusText + '. Nothing was opened.', 'error');
    }
    burntSay('');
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
    if (!plain) return say('open', kChanged, 'error');
    const record = decodePayload(plain);
    if (!record) {
      showText(new TextDecoder('utf-8').decode(plain), null);
      say('open', 'Done. The drop held text, shown below; the server has deleted it.', 'done');
      $('open-text-body').focus();
      return;
    }
    const name = safeName(record.filename);
    if (record.filename === kTextName) {
      let text = null;
      try { text = new TextDecoder('utf-8', { fatal: true }).decode(record.data); } catch (e) { text = null; }
      if (text !== null) {
        showText(text, { name, data: record.data });
        say('open', 'Done. The drop held a text, shown below; the server has deleted it.', 'done');
        $('open-text-body').focus();
        return;
      }
    }
    offerSave(new Blob([record.data], { type: 'application/octet-stream' }), name);
    say('open', 'Done. The file is unsealed and the server has deleted the drop.', 'done');
    $('open-save').focus();
  }

  // Text is only ever put in as text: nothing of it is read as markup.
  function showText(text, file) {
    $('open-text-body').textContent = text;
    $('open-text').hidden = false;
    const save = $('open-text-save');
    save.hidden = !file;
    if (file) {
      savedUrl = URL.createObjectURL(new Blob([file.data], { type: 'text/plain;charset=utf-8' }));
      save.href = savedUrl;
      save.download = file.name;
    }
  }

  function offerSave(blob, name) {
    savedUrl = URL.createObjectURL(blob);
    const save = $('open-save');
    save.href = savedUrl;
    save.download = name;
    save.textContent = 'Save ' + name + ' (' + bytesText(blob.size) + ')';
    $('open-file').hidden = false;
  }

  async function openStreamDrop(url, proof, id, key, length) {
    let sink;
    try {
      sink = await chooseSink(length, 'drop-' + id.slice(0, 8));
    } catch (e) {
      if (e instanceof Refusal) return say('open', e.message, 'error');
      throw e;
    }
    if (!sink) return say('open', 'Nothing was fetched: no file was chosen. The drop is still on the server.', 'error');
    say('open', 'Fetching and opening the drop…');
    let reply;
    try {
      reply = await fetch(url, { headers: { 'Ombrix-Proof': proof }, cache: 'no-store' });
    } catch (e) {
      await sink.abort();
      return say('open', 'The server could not be reached. Nothing was opened.', 'error');
    }
    if (reply.status !== 200) {
      await sink.abort();
      if (reply.status === 403) {
        return say('open', 'The key is wrong. The drop is still on the server: try again with the right key.', 'error');
      }
      if (reply.status === 404) {
        return say('open', 'This drop is gone: it was opened already, it expired, or it never existed.', 'error');
      }
      return say('open', 'The server answered ' + reply.status + ' ' + reply.statusText + '. Nothing was opened.', 'error');
    }
    burntSay('');
    const progress = openProgress.current = new Progress('open');
    progress.begin('Opening');
    let info = null;
    const tracked = {
      start: async (i) => { info = i; await sink.start(i); },
      write: (bytes) => sink.write(bytes),
    };
    try {
      await openStream(reply.body, Number(reply.headers.get('Content-Length')) || length, key, tracked,
        (done, total) => progress.update(done, total));
      await sink.close();
    } catch (e) {
      progress.end();
      await sink.abort();
      if (e instanceof OpenFault) {
        if (e.kind === 'key') return say('open', kChanged, 'error');
        if (e.kind === 'damaged') {
          return say('open', 'This drop is damaged (' + e.reason + ') and was not saved. The server has deleted it.', 'error');
        }
        return say('open', 'The connection broke before the whole drop arrived; nothing of it was saved, and the ' +
          'server has deleted it.', 'error');
      }
      if (e instanceof Refusal) return say('open', e.message + ' The server has deleted the drop.', 'error');
      return say('open', 'The file could not be written (' + ((e && e.message) || e) + '). The server has deleted ' +
        'the drop.', 'error');
    }
    progress.end();
    const name = safeName(info.filename);
    if (sink.where === 'held') {
      offerSave(sink.blob, name);
      say('open', 'Done. The file is unsealed and the server has deleted the drop.', 'done');
      $('open-save').focus();
      return;
    }
    $('open-saved-text').textContent = sink.where === 'picked'
      ? 'Saved ' + bytesText(info.size) + ' into the file you chose. The sender named it ' + name + '.'
      : 'Saved ' + name + ' (' + bytesText(info.size) + ') through the browser\'s downloads.';
    $('open-saved').hidden = false;
    say('open', 'Done. Every part was checked before it was written, and the server has deleted the drop.', 'done');
  }

  // ---- Sending ----

  // The payload JSON of the first form, sealed at once; returns the envelope text.
  async function sealFirstForm(blob, name, key) {
    const data = new Uint8Array(await blob.arrayBuffer());
    const json = kHead + escapeJson(name) + kMiddle + encodeBase64(data, false) + kTail;
    const nonce = crypto.getRandomValues(new Uint8Array(kNonceSize));
    const aesKey = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
    const sealed = new Uint8Array(await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, tagLength: 128 }, aesKey, new TextEncoder().encode(json)));
    const envelope = new Uint8Array(kNonceSize + sealed.length);
    envelope.set(nonce);
    envelope.set(sealed, kNonceSize);
    return encodeBase64(envelope, true);
  }

  async function sendBlob(blob, name, what) {
    $('send-result').hidden = true;
    const limit = limits ? limits.max_file_size : (await loadLimits() || {}).max_file_size;
    if (typeof limit !== 'number') return say('send', 'The server did not say how large a drop may be. Nothing was sent.', 'error');
    const firstLength = envelopeLength(name, blob.size);
    const stream = !(blob.size <= kFirstFormMaxFile && firstLength <= limit);
    const length = stream ? streamBodySize(streamMetadata(name, blob.size).length, blob.size) : firstLength;
    if (length > limit) {
      return say('send', 'This ' + what + ' is too large for this server: sealed, it would be ' + bytesText(length) +
        ', and the server takes at most ' + bytesText(limit) + '. Nothing was sent.', 'error');
    }
    const store = stream ? await sealedStore() : null;
    try {
      return await sealAndUpload(blob, name, what, length, limit, stream, store);
    } finally {
      if (store) await store.discard();
    }
  }

  async function sealAndUpload(blob, name, what, length, limit, stream, store) {
    const key = crypto.getRandomValues(new Uint8Array(32));
    const progress = new Progress('send');
    let body;
    try {
      if (stream) {
        say('send', 'Sealing…');
        progress.begin('Sealing');
        body = await sealStream(blob, name, key, crypto.getRandomValues(new Uint8Array(kSaltSize)), store,
          (done, total) => progress.update(done, total));
      } else {
        say('send', 'Sealing…');
        body = new Blob([await sealFirstForm(blob, name, key)], { type: 'text/plain' });
      }
    } catch (e) {
      progress.end();
      if (e instanceof Refusal) return say('send', e.message, 'error');
      return say('send', 'The ' + what + ' could not be read or sealed. Nothing was sent.', 'error');
    }
    if (body.size !== length) {
      progress.end();
      return say('send', 'Sealing went wrong. Nothing was sent.', 'error');
    }
    const verifier = await verifierText(await downloadProof(key));
    say('send', 'Uploading…');
    progress.begin('Uploading');
    const reply = await request('POST', '/upload', {
      headers: { 'Content-Type': stream ? 'application/octet-stream' : 'text/plain', 'Ombrix-Verifier': verifier },
      body,
      upload: true,
      onProgress: (loaded, total) => progress.update(loaded, total || length),
    });
    progress.end();
    if (reply.status === 0) return say('send', 'The server could not be reached. Nothing was sent.', 'error');
    if (reply.status === 413) return say('send', 'The server refused the drop as too large.', 'error');
    if (reply.status !== 200) {
      return say('send', 'The server refused the drop: ' + reply.status + ' ' + reply.statusText + '.', 'error');
    }
    const id = reply.body;
    const keyText = encodeBase64(key, true);
    const link = location.origin + '/#' + id + '/' + keyText;
    $('send-link').value = link;
    $('send-split-link').value = location.origin + '/#' + id;
    $('send-key').value = keyText;
    $('send-command').value = 'ombrix get -host ' + location.origin + ' -id ' + id + ' -key ' + keyText;
    drawQr($('send-qr'), link);
    $('send-result').hidden = false;
    say('send', 'Done. The drop is on the server, sealed; only the link below opens it.', 'done');
    $('send-link').focus();
    $('send-link').select();
  }

  let droppedFile = null;  // a file dragged onto the page, which counts as the picked one

  function chosenFile() {
    const picked = $('send-file').files[0];
    return picked || droppedFile;
  }

  function showChosen() {
    // The picker names its own file; a dropped one is named here.
    const file = $('send-file').files[0] ? null : droppedFile;
    $('send-chosen').textContent = file ? 'Chosen: ' + file.name + ' (' + bytesText(file.size) + ')' : '';
  }

  async function send() {
    const file = chosenFile();
    const text = $('send-text').value;
    if (file && text !== '') {
      return say('send', 'Send either the file or the text: clear the one you do not mean to send.', 'error');
    }
    if (file) return sendBlob(file, file.name, 'file');
    if (text === '') return say('send', 'Pick a file or write a text first. Nothing was sent.', 'error');
    if (text.trim() === '') return say('send', 'The text is only blank space. Nothing was sent.', 'error');
    await sendBlob(new Blob([new TextEncoder().encode(text)]), kTextName, 'text');
    // Once it is sealed and up, the secret need not stay on screen.
    if (!$('send-result').hidden) $('send-text').value = '';
  }

  async function copyField(button) {
    const field = $(button.dataset.copy);
    const value = field.value !== undefined ? field.value : field.textContent;
    let ok = false;
    try {
      await navigator.clipboard.writeText(value);
      ok = true;
    } catch (e) {
      // Without the clipboard interface (plain HTTP away from localhost) the
      // selection is copied the older way.
      if (field.select) {
        field.focus();
        field.select();
      } else {
        const range = document.createRange();
        range.selectNodeContents(field);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      }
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
      const buttons = document.querySelectorAll('#open-button, #send-button');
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
    if (!window.crypto || !crypto.subtle) {
      $('insecure').hidden = false;
      document.querySelectorAll('#open-button, #send-button').forEach((b) => { b.disabled = true; });
    }
    startSaveWorker();
    loadLimits();
    clearSealedStore();
    // The form never submits anywhere: the page does the work itself.
    const openForm = guarded(() => {
      if (pendingLink) return openDrop(pendingLink.id, pendingLink.key === null ? $('open-key').value : pendingLink.key);
      return openDrop($('open-id').value, $('open-key').value);
    });
    $('open-form').addEventListener('submit', (e) => { e.preventDefault(); openForm(); });
    const sendForm = guarded(send);
    $('send-form').addEventListener('submit', (e) => { e.preventDefault(); sendForm(); });
    $('send-file').addEventListener('change', () => { droppedFile = null; showChosen(); });
    const zone = $('send');
    zone.addEventListener('dragover', (e) => {
      e.preventDefault();
      zone.classList.add('dragging');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('dragging'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('dragging');
      const file = e.dataTransfer && e.dataTransfer.files[0];
      if (!file) return;
      $('send-file').value = '';
      droppedFile = file;
      showChosen();
      say('send', '');
    });
    document.querySelectorAll('[data-copy]').forEach((b) => b.addEventListener('click', () => copyField(b)));
    window.addEventListener('hashchange', readLink);
    showOpenForm('paste');
    readLink();
  });
})();
