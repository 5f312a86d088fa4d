"""Every kind of write command meets a failing database file (the fault
shim, faults.py): each is answered with an error, the server lives on, and
once the fault is lifted the same command succeeds."""

import unittest

import redis

from faults import Faults
from harness import Server
from toolkit import connect

# Each write command with the arguments of one write to a key of its own,
# and the type that key then has.
WRITES = (
    (("SET", "s", "v"), "string"),
    (("LPUSH", "l", "a", "b"), "list"),
    (("RPUSH", "r", "a", "b"), "list"),
    (("HSET", "h", "f", "v"), "hash"),
    (("SADD", "m", "a"), "set"),
    (("XADD", "x", "*", "f", "v"), "stream"),
    (("INCR", "n"), "string"),
    (("APPEND", "a", "tail"), "string"),
)


class WriteFaults(unittest.TestCase):
    def test_each_write_command_answers_a_failed_write_with_an_error(self):
        server = Server()
        faults = Faults(server.dir.name)
        server.env = faults.env()
        server.start()
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        client = connect(server)
        for command, kind in WRITES:
            with self.subTest(command=command[0]):
                faults.set("EIO 0 write /db0.zelk")
                with self.assertRaises(redis.ResponseError):
                    client.execute_command(*command)
                self.assertTrue(client.ping())
                faults.set("off")
                client.execute_command(*command)
                self.assertEqual(client.type(command[1]), kind)
        self.assertTrue(faults.injected())


if __name__ == "__main__":
    unittest.main()
