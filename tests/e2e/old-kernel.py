#!/usr/bin/env python3
"""Runs a program as on a kernel older than renameat2 and copy_file_range: a seccomp filter
makes both system calls fail with ENOSYS, for the program and everything it starts. With --also,
more of what newer kernels have: openat2 (5.6) fails the same way, and statx-mnt-id makes a statx
that asks for the mount id (STATX_MNT_ID, 5.8) fail with ENOSYS (other statx calls still work).

Usage: old-kernel.py [--also openat2,statx-mnt-id] PROGRAM [ARG...]
"""
import ctypes
import os
import platform
import struct
import sys

# The host's numbers: an arm64 program under qemu-user makes its calls through the host.
CALLS = {
    "x86_64": {"renameat2": 316, "copy_file_range": 326, "openat2": 437, "statx": 332},
    "aarch64": {"renameat2": 276, "copy_file_range": 285, "openat2": 437, "statx": 291},
}[platform.machine()]
STATX_MNT_ID = 0x1000
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}[platform.machine()]

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_JSET_K = 0x45
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2


def insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def program(also):
    calls = [CALLS["renameat2"], CALLS["copy_file_range"]]
    if "openat2" in also:
        calls.append(CALLS["openat2"])
    mnt_id = "statx-mnt-id" in also
    out = [
        insn(BPF_LD_W_ABS, 0, 0, 4),  # arch
        insn(BPF_JEQ_K, 1, 0, AUDIT_ARCH),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        insn(BPF_LD_W_ABS, 0, 0, 0),  # system call number
    ]
    # After the tests: [statx: load the mask, test it, allow], allow, ENOSYS.
    tail = 3 if mnt_id else 0
    for i, nr in enumerate(calls):
        # Equal: jump to the ENOSYS return after the remaining tests and the allow.
        out.append(insn(BPF_JEQ_K, len(calls) - i - 1 + (1 if mnt_id else 0) + tail + 1, 0, nr))
    if mnt_id:
        out.append(insn(BPF_JEQ_K, 0, 3, CALLS["statx"]))
        out.append(insn(BPF_LD_W_ABS, 0, 0, 16 + 3 * 8))  # the mask, args[3] (low word)
        out.append(insn(BPF_JSET_K, 2, 1, STATX_MNT_ID))
        out.append(insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    out.append(insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    out.append(insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS))
    return b"".join(out)


def main():
    args = sys.argv[1:]
    also = set()
    if args[:1] == ["--also"] and len(args) >= 2:
        also = set(args[1].split(","))
        args = args[2:]
    if not args:
        sys.exit(__doc__)
    code = program(also)
    buf = ctypes.create_string_buffer(code, len(code))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    prog = SockFprog(len(code) // 8, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        sys.exit("old-kernel.py: seccomp: " + os.strerror(ctypes.get_errno()))
    os.execvp(args[0], args)


if __name__ == "__main__":
    main()
