"""At most 10,000 connections are served at once; one more is told so and
closed, and a place freed by a leaving client can be taken again."""

import resource
import socket
import time
import unittest

from harness import Server, read_exactly, read_until_closed

LIMIT = 10_000
PING = b"*1\r\n$4\r\nPING\r\n"


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted <= hard or hard == resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= wanted


@unittest.skipUnless(raise_fd_limit(LIMIT + 200), "needs more than 10,000 file descriptors")
class ClientLimit(unittest.TestCase):
    def test_connection_beyond_the_limit_is_refused(self):
        with Server() as server:
            clients = []
            try:
                for _ in range(LIMIT):
                    s = server.connect()
                    s.sendall(PING)
                    clients.append(s)
                for s in clients:
                    self.assertEqual(read_exactly(s, 7), b"+PONG\r\n")

                with server.connect() as extra:
                    self.assertEqual(read_until_closed(extra), b"-ERR max number of clients reached\r\n")

                clients.pop().close()
                deadline = time.monotonic() + 5
                while True:
                    with server.connect() as again:
                        again.sendall(PING)
                        reply = read_until_closed_or_pong(again)
                    if reply == b"+PONG\r\n" or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(reply, b"+PONG\r\n")
            finally:
                for s in clients:
                    s.close()


def read_until_closed_or_pong(sock):
    # Until the server has seen the freed place, it refuses and closes; the
    # PING it never read can turn that close into a reset, which is a refusal too.
    data = b""
    try:
        while len(data) < 7:
            chunk = sock.recv(64)
            if not chunk:
                break
            data += chunk
            if data.startswith(b"-"):
                data += read_until_closed(sock)
                break
    except ConnectionResetError:
        data += b"<reset>"
    return data


if __name__ == "__main__":
    unittest.main()
