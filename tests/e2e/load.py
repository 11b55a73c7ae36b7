#!/usr/bin/env python3
"""Kernel-side load for the end-to-end tests (run without the library):

  load.py echo PORT CLIENTS ROUNDS   CLIENTS concurrent connections, each
                                     sending ROUNDS random messages and
                                     checking every echoed byte
  load.py http PORT REQUESTS         HTTP/1.1 GETs over keep-alive and new
                                     connections, reporting requests/s
  load.py udpecho PORT SECONDS       a UDP echo server on 127.0.0.1:PORT

exchange() serves the tests' own clients that import this file.
"""
import os
import socket
import sys
import threading
import time


def exchange(s, data, shut_wr):
    """Sends data on s from a thread of its own (then ends the sending side
    if shut_wr) while reading s to its end; closes s and answers what came."""

    def send():
        s.sendall(data)
        if shut_wr:
            s.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=send)
    t.start()
    got = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    t.join()
    s.close()
    return bytes(got)


def echo(port, clients, rounds):
    errors = []

    def one(i):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            for r in range(rounds):
                data = os.urandom(1 + (i * 131 + r * 17) % 9000)
                s.sendall(data)
                got = b""
                while len(got) < len(data):
                    chunk = s.recv(len(data) - len(got))
                    if not chunk:
                        raise RuntimeError("connection closed early")
                    got += chunk
                if got != data:
                    raise RuntimeError("echo differs")
            s.close()
        except Exception as e:  # noqa: BLE001 - report every client's failure
            errors.append(f"client {i}: {e}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in errors[:5]:
        print(e)
    print(f"echo: {clients - len(errors)} of {clients} clients intact")
    return 1 if errors else 0


def http(port, requests):
    done = 0
    start = time.time()
    s = None
    while done < requests:
        if s is None or done % 20 == 0:  # every 20th request on a new connection
            if s is not None:
                s.close()
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            f = s.makefile("rb")
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        length = None
        while True:
            line = f.readline()
            if not line:
                print("http: connection closed")
                return 1
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
            if line in (b"\r\n", b"\n"):
                break
        body = f.read(length or 0)
        if length is None or len(body) != length:
            print("http: short answer")
            return 1
        done += 1
    elapsed = time.time() - start
    print(f"http: {done} requests, {done / elapsed:.0f} requests/s")
    return 0


def udpecho(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, addr = s.recvfrom(65536)
        except socket.timeout:
            continue
        s.sendto(data, addr)
    return 0


if __name__ == "__main__":
    mode = sys.argv[1]
    args = [int(a) for a in sys.argv[2:]]
    sys.exit({"echo": echo, "http": http, "udpecho": udpecho}[mode](*args))
