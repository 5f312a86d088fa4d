"""A server with a database of its own for the data-command tests, and a
logged-in client of each kind on it: the exact-reply client, python3-redis
and redis-cli."""

import subprocess

import redis

from differential import Error, create_database, nuvrakv_client
from harness import SECRET, SharedServerTest

NOT_AN_INTEGER = Error("ERR value is not an integer or out of range")
SYNTAX = Error("ERR syntax error")
RESERVED = Error("ERR key uses a reserved prefix")


def arity(name):
    return Error(f"ERR wrong number of arguments for '{name}' command")


class DataServerTest(SharedServerTest):
    """Test cases sharing one server and one created database; each test
    names its own keys, so the cases of a class stay apart."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = create_database(cls.server)

    def client(self):
        """An exact-reply client (differential.ExactClient), closed when the
        test ends."""
        client = nuvrakv_client(self.server, self.db)
        self.addCleanup(client.close)
        return client

    def redis_py(self, decode_responses=True):
        """A python3-redis client with its reply callbacks, on one connection."""
        client = redis.Redis(port=self.server.port, single_connection_client=True,
                             decode_responses=decode_responses)
        self.addCleanup(client.close)
        assert client.execute_command("SAUTH", SECRET) in ("OK", b"OK")
        assert client.select(self.db)
        return client

    def cli(self, *args, stdin=None):
        """Runs redis-cli on the database; its output, stripped."""
        done = subprocess.run(["redis-cli", "-p", str(self.server.port), "-a", SECRET, "--no-auth-warning",
                               "-n", str(self.db), *args], input=stdin, capture_output=True, timeout=30)
        return done.stdout.decode(errors="replace").strip()

    def check(self, client, cases):
        """Sends each (command, reply) case in order."""
        for command, reply in cases:
            with self.subTest(command=command):
                got = client(*command)
                self.assertEqual(got, reply)
                # An Error equals the str of its text: tell them apart.
                self.assertEqual(isinstance(got, Error), isinstance(reply, Error))
