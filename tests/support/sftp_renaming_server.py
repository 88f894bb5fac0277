#!/usr/bin/env python3
"""An SFTP server that lies about names, for tests: OpenSSH's sftp-server behind a relay
that renames entries of its folder listings (SSH_FXP_NAME answers), as a hostile server
could. Run by sshd as the SFTP subsystem:

    Subsystem sftp /usr/bin/python3 sftp_renaming_server.py NAME=SHOWN [NAME=SHOWN...]

Every listed entry called NAME is shown as SHOWN (which may hold "/" or ".."); requests
and every other answer pass unchanged.
"""
import os
import struct
import subprocess
import sys
import threading

SSH_FXP_NAME = 104


def read_exactly(stream, size):
    data = b''
    while len(data) < size:
        piece = stream.read(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def read_packet(stream):
    head = read_exactly(stream, 4)
    if head is None:
        return None
    return read_exactly(stream, struct.unpack('>I', head)[0])


def take_string(payload, at):
    size = struct.unpack_from('>I', payload, at)[0]
    return payload[at + 4:at + 4 + size], at + 4 + size


def attributes_end(payload, at):
    flags = struct.unpack_from('>I', payload, at)[0]
    at += 4
    if flags & 0x1:
        at += 8  # size
    if flags & 0x2:
        at += 8  # uid, gid
    if flags & 0x4:
        at += 4  # permissions
    if flags & 0x8:
        at += 8  # atime, mtime
    if flags & 0x80000000:
        count = struct.unpack_from('>I', payload, at)[0]
        at += 4
        for _ in range(2 * count):
            _, at = take_string(payload, at)
    return at


def renamed(payload, names):
    if payload[0] != SSH_FXP_NAME:
        return payload
    request_id, count = struct.unpack_from('>II', payload, 1)
    at = 9
    out = payload[:9]
    for _ in range(count):
        name, at = take_string(payload, at)
        long_name, at = take_string(payload, at)
        end = attributes_end(payload, at)
        shown = names.get(name, name)
        out += struct.pack('>I', len(shown)) + shown
        out += struct.pack('>I', len(long_name)) + long_name + payload[at:end]
        at = end
    return out


def main():
    names = {}
    for pair in sys.argv[1:]:
        name, shown = pair.split('=', 1)
        names[name.encode()] = shown.encode()
    server = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    client_in, client_out = sys.stdin.buffer, sys.stdout.buffer

    def requests():
        while (packet := read_packet(client_in)) is not None:
            server.stdin.write(struct.pack('>I', len(packet)) + packet)
            server.stdin.flush()
        server.stdin.close()

    threading.Thread(target=requests, daemon=True).start()
    while (packet := read_packet(server.stdout)) is not None:
        packet = renamed(packet, names)
        client_out.write(struct.pack('>I', len(packet)) + packet)
        client_out.flush()
    os._exit(0)


main()
