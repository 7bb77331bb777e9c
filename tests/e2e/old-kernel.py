#!/usr/bin/env python3
"""Runs a program as on a kernel older than renameat2 and copy_file_range: a seccomp filter
makes both system calls fail with ENOSYS, for the program and everything it starts.

Usage: old-kernel.py PROGRAM [ARG...]
"""
import ctypes
import os
import platform
import struct
import sys

# The host's numbers: an arm64 program under qemu-user makes its calls through the host.
CALLS = {
    "x86_64": {"renameat2": 316, "copy_file_range": 326},
    "aarch64": {"renameat2": 276, "copy_file_range": 285},
}[platform.machine()]
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}[platform.machine()]

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2


def insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def program():
    calls = list(CALLS.values())
    out = [
        insn(BPF_LD_W_ABS, 0, 0, 4),  # arch
        insn(BPF_JEQ_K, 1, 0, AUDIT_ARCH),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        insn(BPF_LD_W_ABS, 0, 0, 0),  # system call number
    ]
    for i, nr in enumerate(calls):
        # Equal: jump to the ENOSYS return after the remaining tests and the allow.
        out.append(insn(BPF_JEQ_K, len(calls) - i, 0, nr))
    out.append(insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    out.append(insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS))
    return b"".join(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    code = program()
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
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
