#!/usr/bin/env python3
"""Writes an archive-signing key in the key-file format of the archive library.

    make-key.py PEM-PRIVATE-KEY PUBLIC-OUT [PRIVATE-OUT]

PEM-PRIVATE-KEY is an RSA private key (openssl genrsa -out key.pem 2048).
PUBLIC-OUT receives the public half (modulus and exponent), the format that
Data/Settings/DefaultSignatureKey.txt and `krvtool authenticate --key` read.
PRIVATE-OUT, when given, receives the same plus the private exponent; only the
test key's private half may be kept in the repository.

Every number is written as hexadecimal bytes, least significant byte first,
the order in which the signature check loads them. The modulus keeps its full
byte length (K), the exponent is written as 4 bytes.
"""
import re
import subprocess
import sys


def numbers_of(pem):
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-text"],
                          check=True, capture_output=True, text=True).stdout
    values = {}
    current = None
    for line in text.splitlines():
        head = re.match(r"^(\w+):\s*(.*)$", line)
        if head:
            current = head.group(1)
            rest = head.group(2)
            single = re.match(r"^(\d+) \(0x[0-9a-f]+\)$", rest)
            if single:
                values[current] = int(single.group(1))
                current = None
            else:
                values[current] = ""
        elif current is not None:
            values[current] += line.strip().replace(":", "")
    return {name: (int(value, 16) if isinstance(value, str) else value)
            for name, value in values.items() if value != ""}


def little_endian_hex(number, length):
    return number.to_bytes(length, "little").hex().upper()


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    values = numbers_of(sys.argv[1])
    n, e, d = values["modulus"], values["publicExponent"], values["privateExponent"]
    k = (n.bit_length() + 7) // 8
    public = ("modulus=%s\nexponent=%s\n" % (little_endian_hex(n, k), little_endian_hex(e, 4)))
    with open(sys.argv[2], "w") as out:
        out.write("# Archive-signing key, public half (RSA, %d bits).\n" % n.bit_length())
        out.write("# Hexadecimal bytes, least significant byte first.\n")
        out.write(public)
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w") as out:
            out.write("# TEST KEY ONLY: signs test archives; never trust it.\n")
            out.write("# Hexadecimal bytes, least significant byte first.\n")
            out.write(public)
            out.write("private-exponent=%s\n" % little_endian_hex(d, k))


if __name__ == "__main__":
    main()
