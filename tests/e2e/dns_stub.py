#!/usr/bin/python3
"""A name server for the sandboxed device: answers A queries for the names it is given over UDP.

Usage: dns_stub.py --bind ADDRESS [--port 53] --ready-file PATH --log PATH NAME=IPV4...

A known name gets its address (and an empty answer for any other type), any other name NXDOMAIN.
Each query is logged as "TYPE NAME RCODE". The ready file appears once the socket is bound."""

import argparse
import socket
import struct
import sys

A, AAAA = 1, 28
NOERROR, FORMERR, NXDOMAIN = 0, 1, 3
TYPE_NAMES = {A: "A", AAAA: "AAAA"}


def parse_question(msg):
    """The question's name (lower case), type and the offset just past it, or None."""
    if len(msg) < 12 or struct.unpack("!H", msg[4:6])[0] != 1:
        return None
    at, labels = 12, []
    while at < len(msg) and msg[at] != 0:
        n = msg[at]
        if n > 63 or at + 1 + n > len(msg):
            return None
        labels.append(msg[at + 1 : at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    if at + 5 > len(msg):
        return None
    qtype = struct.unpack("!H", msg[at + 1 : at + 3])[0]
    return ".".join(labels), qtype, at + 5


def answer(msg, table):
    q = parse_question(msg)
    if q is None:
        return None, "? ? FORMERR"
    name, qtype, end = q
    records = []
    if name in table:
        rcode = NOERROR
        if qtype == A:
            records.append(socket.inet_aton(table[name]))
    else:
        rcode = NXDOMAIN
    flags = 0x8000 | (struct.unpack("!H", msg[2:4])[0] & 0x0100) | 0x0080 | rcode
    out = msg[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0) + msg[12:end]
    for rdata in records:
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
    rname = {NOERROR: "NOERROR", NXDOMAIN: "NXDOMAIN"}[rcode]
    return out, "%s %s %s" % (TYPE_NAMES.get(qtype, str(qtype)), name, rname)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("records", nargs="+", metavar="NAME=IPV4")
    args = p.parse_args()
    table = {}
    for r in args.records:
        name, _, addr = r.partition("=")
        socket.inet_aton(addr)
        table[name.lower().rstrip(".")] = addr

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))
    with open(args.ready_file, "w"):
        pass
    with open(args.log, "a", buffering=1) as log:
        while True:
            msg, peer = sock.recvfrom(4096)
            out, line = answer(msg, table)
            log.write(line + "\n")
            if out is not None:
                sock.sendto(out, peer)


if __name__ == "__main__":
    sys.exit(main())
