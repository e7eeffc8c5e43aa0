#!/usr/bin/env python3
"""Writes to standard output an unsigned catalog (a PKCS #7 SignedData without signers around a
certificate trust list, as osslsigncode takes it to sign) that lists each
PE file given by its SHA-1 hash as the system's catalog functions compute it: the Authenticode hash
(Windows), and the hash of the whole file (Wine 8, which does not compute the other)."""
import hashlib
import struct
import sys
import time


def authenticode_sha1(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    checksum = pe + 24 + 64
    security = pe + 24 + (144 if magic == 0x20B else 128)
    signature_at = struct.unpack_from("<I", data, security)[0]
    end = signature_at or len(data)
    digest = hashlib.sha1()
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:security])
    digest.update(data[security + 8:end])
    return digest.digest()


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return der(0x06, body)


def seq(*items):
    return der(0x30, b"".join(items))


def set_of(*items):
    return der(0x31, b"".join(sorted(items)))


def member(digest):
    tag = digest.hex().upper().encode("utf-16-le")
    member_info = seq(der(0x1E, "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}".encode("utf-16-be")), der(0x02, b"\x02\x00"))
    pe_image_data = seq(der(0x03, b"\x00"), der(0xA0, der(0xA2, der(0x80, "<<<Obsolete>>>".encode("utf-16-be")))))
    indirect = seq(seq(oid("1.3.6.1.4.1.311.2.1.15"), pe_image_data),
                   seq(seq(oid("1.3.14.3.2.26"), der(0x05, b"")), der(0x04, digest)))
    attributes = set_of(seq(oid("1.3.6.1.4.1.311.12.2.2"), set_of(member_info)),
                        seq(oid("1.3.6.1.4.1.311.2.1.4"), set_of(indirect)))
    return seq(der(0x04, tag), attributes)


def main():
    members = []
    for path in sys.argv[1:]:
        data = open(path, "rb").read()
        members += [member(authenticode_sha1(data)), member(hashlib.sha1(data).digest())]
    now = time.strftime("%y%m%d%H%M%SZ", time.gmtime()).encode()
    ctl = seq(seq(oid("1.3.6.1.4.1.311.12.1.1")),
              der(0x04, hashlib.md5(b"".join(members)).digest()),
              der(0x17, now),
              seq(oid("1.3.6.1.4.1.311.12.1.2"), der(0x05, b"")),
              seq(*members))
    # The trust list is the content itself ([0] EXPLICIT), not wrapped in an OCTET STRING as CMS would.
    signed_data = seq(der(0x02, b"\x01"), set_of(), seq(oid("1.3.6.1.4.1.311.10.1"), der(0xA0, ctl)), set_of())
    sys.stdout.buffer.write(seq(oid("1.2.840.113549.1.7.2"), der(0xA0, signed_data)))


main()
