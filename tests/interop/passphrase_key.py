#!/usr/bin/env python3
"""A second, independent implementation of the passphrase key derivation,
on Python's hashlib and the cryptography package, for interop tests.

usage: passphrase_key.py <key hex> <passphrase hex> <iterations>
prints K' in hex:
  S  = PBKDF2-HMAC-SHA256(passphrase, salt=key, iterations, 32)
  K' = HKDF-SHA256(IKM=S, salt=key, info="ombrix passphrase v1", 32)
"""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def passphrase_key(key: bytes, passphrase: bytes, iterations: int) -> bytes:
    stretched = hashlib.pbkdf2_hmac("sha256", passphrase, key, iterations, 32)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=key, info=b"ombrix passphrase v1").derive(stretched)


def main() -> int:
    key = bytes.fromhex(sys.argv[1])
    passphrase = bytes.fromhex(sys.argv[2])
    print(passphrase_key(key, passphrase, int(sys.argv[3])).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
