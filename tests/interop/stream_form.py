#!/usr/bin/env python3
"""The stream form of an Ombrix item, written apart from the C++ code so that
each can check the other.

    stream_form.py seal KEY_HEX NAME IN OUT [SALT_HEX]
        seals the file IN, sent under the name NAME, into the body OUT
    stream_form.py open KEY_HEX IN OUT
        opens the body IN, writes the file's bytes to OUT and prints the
        file name from the metadata (as JSON text) on standard output

Bodies and files are handled a segment at a time. A body that does not open
prints "decryption failed" or "damaged: <reason>" on standard error and exits
with status 1; OUT is then removed.

The form: magic 89 4F 4D 42 53 31 0D 0A, a 16-byte salt, then the sealed
segments. File key = HKDF-SHA256(drop key, salt, "ombrix stream v1", 32).
Plaintext stream = 4-byte big-endian n, n bytes of metadata JSON
{"filename":...,"size":...}, then the file. Segments of 65,536 bytes, the
last 1 to 65,536; segment i is AES-256-GCM with nonce = i (11 bytes, big
endian) || 0x01 for the last and 0x00 otherwise, no additional data, written
as ciphertext || tag.
"""

import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"\x89OMBS1\r\n"
SALT_SIZE = 16
SEGMENT = 65536
TAG = 16
SEALED = SEGMENT + TAG
MAX_METADATA = 16384


class Damaged(Exception):
    pass


class DecryptionFailed(Exception):
    pass


def file_key(drop_key, salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"ombrix stream v1").derive(drop_key)


def nonce(i, last):
    return i.to_bytes(11, "big") + (b"\x01" if last else b"\x00")


def _utf8_length(b, i):
    """Length of the well-formed UTF-8 sequence at b[i], or 0."""
    c = b[i]
    if c < 0x80:
        return 1
    k = 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF4 else 0
    if k == 0 or i + k > len(b):
        return 0
    try:
        b[i:i + k].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return k


_SHORT = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t",
          0x3C: "\\u003c", 0x3E: "\\u003e", 0x26: "\\u0026"}


def json_string(name):
    """The name (bytes) as a JSON string: the escapes of every Ombrix writer,
    and \\ufffd for each byte that begins no valid UTF-8 sequence."""
    out = ['"']
    i = 0
    while i < len(name):
        c = name[i]
        k = _utf8_length(name, i)
        if k == 0:
            out.append("\\ufffd")
            i += 1
            continue
        if c in _SHORT:
            out.append(_SHORT[c])
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            ch = name[i:i + k].decode("utf-8")
            out.append({"\u2028": "\\u2028", "\u2029": "\\u2029"}.get(ch, ch))
        i += k
    out.append('"')
    return "".join(out)


def metadata(name, size):
    return ('{"filename":%s,"size":%d}' % (json_string(name), size)).encode("utf-8")


def seal(drop_key, name, src, dst, salt=None):
    salt = salt if salt is not None else os.urandom(SALT_SIZE)
    aes = AESGCM(file_key(drop_key, salt))
    size = os.fstat(src.fileno()).st_size
    meta = metadata(name, size)
    total = 4 + len(meta) + size
    count = (total + SEGMENT - 1) // SEGMENT
    dst.write(MAGIC + salt)
    pending = len(meta).to_bytes(4, "big") + meta
    for i in range(count):
        want = min(SEGMENT, total - i * SEGMENT)
        piece = pending[:want]
        pending = pending[want:]
        if len(piece) < want:
            piece += src.read(want - len(piece))
        if len(piece) != want:
            raise OSError("file changed while reading")
        dst.write(aes.encrypt(nonce(i, i == count - 1), piece, None))
    if src.read(1):
        raise OSError("file changed while reading")


def parse_metadata(text):
    def refuse_constant(name):
        raise ValueError("not JSON: " + name)

    try:
        pairs = json.loads(text.decode("utf-8"), object_pairs_hook=lambda p: p, parse_constant=refuse_constant)
    except (UnicodeDecodeError, ValueError) as e:
        raise Damaged("metadata is not JSON") from e
    if not isinstance(pairs, list):
        raise Damaged("metadata is not a JSON object")
    name = size = None
    for key, value in pairs:  # in order: the last of a repeated member wins
        if key == "filename":
            if not isinstance(value, str):
                raise Damaged("file name in metadata is not a string")
            name = value
        elif key == "size":
            if type(value) is not int or not 0 <= value < 2 ** 63:
                raise Damaged("size in metadata is not an integer from 0 to 2^63-1")
            size = value
    if name is None:
        raise Damaged("metadata has no file name")
    # A stream sealed without its length (a pipe) has no size: the flag of
    # the last segment alone ends it.
    return name, size


def open_body(drop_key, src, dst):
    """Writes the file's bytes to dst; returns (name, size)."""
    head = src.read(len(MAGIC) + SALT_SIZE)
    if head[:len(MAGIC)] != MAGIC[:len(head)]:
        raise Damaged("not a stream")
    cur = src.read(SEALED)
    if len(head) < len(MAGIC) + SALT_SIZE or len(cur) < TAG + 1:
        raise Damaged("too short")
    aes = AESGCM(file_key(drop_key, head[len(MAGIC):]))
    i = 0
    info = None
    seen = 0
    while True:
        nxt = src.read(SEALED)
        last = not nxt
        if last and len(cur) == TAG:
            raise Damaged("empty last segment")
        if len(cur) < TAG:
            raise Damaged("cut short")
        try:
            plain = aes.decrypt(nonce(i, last), cur, None)
        except InvalidTag:
            # A whole segment that verifies under the other flag is in the
            # wrong place in the body rather than changed.
            try:
                if len(cur) == SEALED:
                    aes.decrypt(nonce(i, not last), cur, None)
                    raise Damaged("cut short" if last else "data after the last segment") from None
            except InvalidTag:
                pass
            raise DecryptionFailed() from None
        if i == 0:
            if len(plain) < 4:
                raise Damaged("metadata cut short")
            n = int.from_bytes(plain[:4], "big")
            if n > MAX_METADATA:
                raise Damaged("metadata too long")
            if len(plain) < 4 + n:
                raise Damaged("metadata cut short")
            info = parse_metadata(plain[4:4 + n])
            plain = plain[4 + n:]
        seen += len(plain)
        if info[1] is not None and seen > info[1]:
            raise Damaged("more data than the metadata says")
        dst.write(plain)
        if last:
            break
        cur = nxt
        i += 1
    if info[1] is not None and seen != info[1]:
        raise Damaged("less data than the metadata says")
    return info


def main(argv):
    if len(argv) >= 6 and argv[1] == "seal":
        salt = bytes.fromhex(argv[6]) if len(argv) > 6 else None
        with open(argv[4], "rb") as src, open(argv[5], "wb") as dst:
            seal(bytes.fromhex(argv[2]), os.fsencode(argv[3]), src, dst, salt)
        return 0
    if len(argv) == 5 and argv[1] == "open":
        try:
            with open(argv[3], "rb") as src, open(argv[4], "wb") as dst:
                name, _ = open_body(bytes.fromhex(argv[2]), src, dst)
        except DecryptionFailed:
            os.remove(argv[4])
            print("decryption failed", file=sys.stderr)
            return 1
        except Damaged as e:
            os.remove(argv[4])
            print("damaged: %s" % e, file=sys.stderr)
            return 1
        sys.stdout.buffer.write(name.encode("utf-8", "surrogatepass") + b"\n")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
