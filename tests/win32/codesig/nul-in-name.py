#!/usr/bin/env python3
# Turns a certificate named "Zorvik Labs, Inc.#..." into one named "Zorvik Labs, Inc.\0..." and signs
# it again with its issuer's key (no certificate tool writes a NUL into a name):
#
#   nul-in-name.py IN.der ISSUER.key OUT.der
#
# The DER lengths stay as they are: one byte of the subject's name changes.
import subprocess
import sys


def element(data, at):
    """The start of the content and the end of the DER element at `at`."""
    length = data[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return start, start + length


def encode(tag, content):
    size = len(content)
    if size < 0x80:
        head = bytes([size])
    else:
        raw = size.to_bytes((size.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


certificate_path, key_path, out_path = sys.argv[1:4]
certificate = open(certificate_path, "rb").read()
body, _ = element(certificate, 0)
_, tbs_end = element(certificate, body)
tbs = bytearray(certificate[body:tbs_end])
_, algorithm_end = element(certificate, tbs_end)
algorithm = certificate[tbs_end:algorithm_end]
marker = b"Zorvik Labs, Inc.#"
at = tbs.find(marker)
if at < 0 or tbs.find(marker, at + 1) >= 0:
    sys.exit("nul-in-name: the name must appear exactly once")
tbs[at + len(marker) - 1] = 0
signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path], input=bytes(tbs),
                           capture_output=True, check=True).stdout
with open(out_path, "wb") as out:
    out.write(encode(0x30, bytes(tbs) + algorithm + encode(0x03, b"\0" + signature)))
