#!/usr/bin/env python3
"""The python3 programs of the compatibility rows. Each is an ordinary
program of its kind, written the way an application would write it; the
clients print "ok" and exit 0 when every byte came back as sent.

  progs.py asyncio-server PORT          asyncio echo server (default loop)
  progs.py asyncio-client PORT          4 connections, 256 KiB each, echoed
  progs.py selectors-server PORT        selectors.DefaultSelector echo server
  progs.py selectors-client PORT        selectors.DefaultSelector client, 1 MiB
  progs.py inetd-server PORT PROGRAM... accepts one connection and runs
                                        PROGRAM with it as stdin and stdout
  progs.py inetd-client PORT WANT       reads until EOF, expects WANT + "\\n"
  progs.py inetd-cat-client PORT        sends 1 MiB, expects it back
"""
import asyncio
import hashlib
import os
import selectors
import socket
import subprocess
import sys
import threading

HOST = "127.0.0.1"


def fail(why):
    print(why, file=sys.stderr, flush=True)
    sys.exit(1)


def asyncio_server(port):
    async def handle(reader, writer):
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()
        await writer.wait_closed()

    async def main():
        server = await asyncio.start_server(handle, HOST, port)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def asyncio_client(port):
    async def one(i):
        data = os.urandom(256 << 10)
        reader, writer = await asyncio.open_connection(HOST, port)
        got = bytearray()

        async def send():
            for at in range(0, len(data), 16384):
                writer.write(data[at:at + 16384])
                await writer.drain()
            writer.write_eof()

        sender = asyncio.ensure_future(send())
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            got += chunk
        await sender
        writer.close()
        if got != data:
            raise RuntimeError("connection %d: %d of %d bytes, or different ones" % (i, len(got), len(data)))

    async def main():
        await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(4))), 60)

    try:
        asyncio.run(main())
    except Exception as e:
        fail("%s: %s" % (type(e).__name__, e))
    print("ok", flush=True)


def selectors_server(port):
    sel = selectors.DefaultSelector()
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((HOST, port))
    lsock.listen(16)
    lsock.setblocking(False)
    sel.register(lsock, selectors.EVENT_READ, None)
    pending = {}
    while True:
        for key, mask in sel.select():
            if key.data is None:
                conn, _ = lsock.accept()
                conn.setblocking(False)
                pending[conn] = bytearray()
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            if mask & selectors.EVENT_READ:
                data = conn.recv(65536)
                if not data:
                    sel.unregister(conn)
                    conn.close()
                    del pending[conn]
                    continue
                pending[conn] += data
            if pending[conn]:
                sent = conn.send(pending[conn])
                del pending[conn][:sent]
            want = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending[conn] else 0)
            sel.modify(conn, want, "conn")


def selectors_client(port):
    data = os.urandom(1 << 20)
    sel = selectors.DefaultSelector()
    s = socket.socket()
    s.setblocking(False)
    if s.connect_ex((HOST, port)) not in (0, 115):  # EINPROGRESS
        fail("connect failed")
    sel.register(s, selectors.EVENT_WRITE)
    if not sel.select(10):
        fail("connect did not finish in 10 s")
    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    if err:
        fail("connect: " + os.strerror(err))
    sent, got = 0, bytearray()
    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    while len(got) < len(data):
        events = sel.select(10)
        if not events:
            fail("no progress in 10 s at %d sent, %d received" % (sent, len(got)))
        for _, mask in events:
            if mask & selectors.EVENT_WRITE and sent < len(data):
                sent += s.send(data[sent:sent + 65536])
                if sent == len(data):
                    sel.modify(s, selectors.EVENT_READ)
            if mask & selectors.EVENT_READ:
                chunk = s.recv(65536)
                if not chunk:
                    fail("connection closed after %d bytes" % len(got))
                got += chunk
    s.close()
    if got != data:
        fail("the echoed bytes differ")
    print("ok", flush=True)


def inetd_server(port, argv):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((HOST, port))
    lsock.listen(1)
    conn, _ = lsock.accept()
    proc = subprocess.run(argv, stdin=conn, stdout=conn, timeout=30)
    conn.close()
    sys.exit(proc.returncode)


def read_all(s):
    got = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(got)
        got += chunk


def inetd_client(port, want):
    s = socket.create_connection((HOST, port), timeout=20)
    got = read_all(s)
    if got != want.encode() + b"\n":
        fail("got %r" % got[:80])
    print("ok", flush=True)


def inetd_cat_client(port):
    data = os.urandom(1 << 20)
    s = socket.create_connection((HOST, port), timeout=20)

    def send():
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)

    sender = threading.Thread(target=send)
    sender.start()
    got = read_all(s)
    sender.join()
    if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
        fail("%d of %d bytes, or different ones" % (len(got), len(data)))
    print("ok", flush=True)


def main():
    cmd, port = sys.argv[1], int(sys.argv[2])
    rest = sys.argv[3:]
    try:
        {
            "asyncio-server": lambda: asyncio_server(port),
            "asyncio-client": lambda: asyncio_client(port),
            "selectors-server": lambda: selectors_server(port),
            "selectors-client": lambda: selectors_client(port),
            "inetd-server": lambda: inetd_server(port, rest),
            "inetd-client": lambda: inetd_client(port, rest[0]),
            "inetd-cat-client": lambda: inetd_cat_client(port),
        }[cmd]()
    except (OSError, subprocess.SubprocessError) as e:
        fail("%s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()
