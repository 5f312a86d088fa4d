"""Clients that keep replies exact, Debian's redis-server as a peer, and the
differential fixture: one sequence of commands sent to Nuvrakv and to
redis-server, reply by reply.

A step of a sequence is a command tuple, whose replies must be equal, or a
Step that says how to compare: as equal to a given reply (`expect`), as
collections whose order is not defined (`unordered`), or as an expected
difference with the reply Nuvrakv gives and the reason (`differs`)."""

import subprocess
import tempfile
import time

import redis
import redis.connection

from harness import SECRET, SharedServerTest, free_port


class _ExactErrors(redis.connection.PythonParser):
    """Error replies keep their whole text, code word included."""

    def parse_error(self, response):
        return redis.exceptions.ResponseError(response)


class Error(str):
    """An error reply's text, told apart from a bulk of the same text."""

    def __repr__(self):
        return f"Error({str.__repr__(self)})"


class ExactClient:
    """One redis-py connection without reply callbacks: bulks are str, the
    null bulk and null array None, arrays lists; an error reply is returned
    as an Error rather than raised, so tests compare its text."""

    def __init__(self, port):
        pool = redis.ConnectionPool(port=port, parser_class=_ExactErrors, decode_responses=True)
        self.redis = redis.Redis(connection_pool=pool, single_connection_client=True)
        self.redis.response_callbacks.clear()

    def __call__(self, *command):
        try:
            return self.redis.execute_command(*command)
        except redis.exceptions.ResponseError as e:
            return Error(str(e))

    def pipelined(self, commands):
        """Sends `commands` at once on this client's connection, then reads
        their replies, in order."""
        connection = self.redis.connection
        connection.send_packed_command(connection.pack_commands(commands))
        return [self._reply(connection) for _ in commands]

    @staticmethod
    def _reply(connection):
        try:
            return connection.read_response()
        except redis.exceptions.ResponseError as e:
            return Error(str(e))

    def close(self):
        self.redis.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def admin_client(server):
    """A client logged in with the administrator secret."""
    client = ExactClient(server.port)
    assert client("SAUTH", SECRET) == "OK"
    return client


def nuvrakv_client(server, db):
    """A client logged in with the administrator secret on database `db`."""
    client = admin_client(server)
    assert client("SELECT", db) == "OK"
    return client


def create_database(server, key_text="e2e-database-key"):
    with admin_client(server) as admin:
        number = admin("DATABASE.CREATE", key_text)
        assert isinstance(number, int), number
        return number


class RedisPeer:
    """Debian's redis-server on a free port, without persistence."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="redis-peer-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                if ExactClient(self.port)("PING") == "PONG":
                    return
            except redis.exceptions.ConnectionError:
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("redis-server did not start")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.dir.cleanup()


_ANY = object()


class Step:
    def __init__(self, command, normalise=None, ours=None, reason=None, both=_ANY):
        self.command = command
        self.normalise = normalise
        self.ours = ours
        self.reason = reason
        self.both = both


def _sorted_deep(reply):
    if isinstance(reply, list):
        return sorted((_sorted_deep(item) for item in reply), key=repr)
    return reply


def _unordered(reply):
    # A cursor reply keeps its cursor; the page is a collection.
    if isinstance(reply, list) and len(reply) == 2 and isinstance(reply[1], list) and isinstance(reply[0], str):
        return [reply[0], _sorted_deep(reply[1])]
    return _sorted_deep(reply)


def _pairs(reply):
    if not isinstance(reply, list):
        return reply
    if len(reply) == 2 and isinstance(reply[1], list):
        return [reply[0], _pairs(reply[1])]
    return sorted(zip(reply[::2], reply[1::2]))


def unordered(*command):
    """Compared as collections: set members, whose order differs by design."""
    return Step(command, normalise=_unordered)


def unordered_pairs(*command):
    """Compared as field-value pairs in any order (HGETALL, HSCAN pages)."""
    return Step(command, normalise=_pairs)


def expect(reply, *command):
    """Both servers reply `reply`."""
    return Step(command, both=reply)


def differs(reason, ours, *command):
    """Nuvrakv replies `ours`, on purpose unlike redis-server; `reason` says why."""
    return Step(command, ours=ours, reason=reason)


def wrong_arity(*command):
    """The argument-count refusal of `command`, which names the command in
    upper case where redis-server names it as sent."""
    return differs("argument-count errors name the command in upper case",
                   Error(f"ERR wrong number of arguments for '{command[0].upper()}' command"), *command)


class AdminServerTest(SharedServerTest):
    """A shared server and `admin`, an exact-reply client logged in with the
    administrator secret, for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.admin = admin_client(cls.server)
        cls.addClassCleanup(cls.admin.close)


class DifferentialTest(SharedServerTest):
    """A Nuvrakv server (logged in, on a created database) and a redis-server
    started once for the class; `compare` runs one sequence on both."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer = RedisPeer()
        cls.addClassCleanup(cls.peer.stop)
        cls.ours = nuvrakv_client(cls.server, create_database(cls.server))
        cls.addClassCleanup(cls.ours.close)
        cls.theirs = ExactClient(cls.peer.port)
        cls.addClassCleanup(cls.theirs.close)

    def compare(self, steps):
        for i, step in enumerate(steps):
            if not isinstance(step, Step):
                step = Step(tuple(step))
            ours, theirs = self.ours(*step.command), self.theirs(*step.command)
            where = f"step {i}: {step.command}"
            if step.reason is not None:
                self.assertEqual(ours, step.ours, where)
                self.assertNotEqual(theirs, step.ours, f"{where} no longer differs ({step.reason})")
            elif step.both is not _ANY:
                self.assertEqual((ours, isinstance(ours, Error)), (step.both, isinstance(step.both, Error)), where)
                self.assertEqual(theirs, ours, where)
            elif step.normalise:
                self.assertEqual(step.normalise(ours), step.normalise(theirs), where)
            else:
                self.assertEqual(ours, theirs, where)
