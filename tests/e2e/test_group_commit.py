"""Many clients writing one database at once, one request at a time or in
pipelines: each command stays atomic (no increment lost or given twice) and
in its own client's order (pushes) while their writes share commits, and a
failing command answers its own error and leaves no trace beside the
others. (test_storage.py kills a server under many writers.)"""

import unittest

import redis

from differential import nuvrakv_client
from harness import SharedServerTest
from toolkit import CLIENTS, connect, in_parallel


def one_at_a_time(client, commands):
    return [client(*command) for command in commands]


def pipelined(client, commands, batch=20):
    """In pipelines of `batch` requests, whose writes may share commits."""
    return sum((client.pipelined(commands[at:at + batch]) for at in range(0, len(commands), batch)), [])


class ConcurrentWriters(SharedServerTest):
    def client(self, db):
        """An exact-reply client on database `db`, closed when the test ends."""
        client = nuvrakv_client(self.server, db)
        self.addCleanup(client.close)
        return client

    def database(self):
        return connect(self.server).execute_command("DATABASE.CREATE", "group commit key")

    def test_counters_lose_no_increment(self):
        # Each increment is handed out once: the replies of all the clients
        # together are 1 to the total, and the total is read back.
        for count, read, sending, rounds in (
                (("INCR", "n"), ("GET", "n"), one_at_a_time, 10000),
                (("INCR", "n"), ("GET", "n"), pipelined, 1000),
                (("HINCRBY", "h", "f", "1"), ("HGET", "h", "f"), one_at_a_time, 1000),
                (("HINCRBY", "h", "f", "1"), ("HGET", "h", "f"), pipelined, 1000)):
            with self.subTest(command=count[0], sending=sending.__name__):
                db = self.database()
                replies = in_parallel(lambda _: sending(self.client(db), [count] * rounds), range(CLIENTS))
                total = CLIENTS * rounds
                self.assertEqual(sorted(sum(replies, [])), list(range(1, total + 1)))
                self.assertEqual(self.client(db)(*read), str(total))

    def test_pushes_keep_each_clients_order(self):
        for sending, pushes in ((one_at_a_time, 1000), (pipelined, 500)):
            with self.subTest(sending=sending.__name__):
                db = self.database()

                def push(i):
                    commands = [(name, key, "%d:%d" % (i, n))
                                for n in range(pushes) for name, key in (("LPUSH", "list"), ("RPUSH", "tail"))]
                    replies = sending(self.client(db), commands)
                    self.assertTrue(all(isinstance(reply, int) for reply in replies), replies)

                in_parallel(push, range(CLIENTS))
                c = self.client(db)
                for key, newest_first in (("list", True), ("tail", False)):
                    elements = c("LRANGE", key, "0", "-1")
                    self.assertEqual(len(elements), CLIENTS * pushes, key)
                    for i in range(CLIENTS):
                        mine = [int(e.split(":")[1]) for e in elements if e.startswith("%d:" % i)]
                        expected = list(range(pushes))
                        self.assertEqual(mine, expected[::-1] if newest_first else expected,
                                         "%s of client %d" % (key, i))

    def test_failing_commands_leave_no_trace_beside_the_others(self):
        db = self.database()
        c = connect(self.server, db)
        c.set("text", "not a number")
        c.set("big", str(2 ** 63 - 1))
        c.hset("texthash", "f", "abc")
        c.rpush("shortlist", "a", "b")
        # Each fails in the backend after reading what it would change.
        failing = [
            ("INCR", "text"),
            ("INCRBY", "big", "1"),
            ("HINCRBY", "texthash", "f", "1"),
            ("LSET", "nolist", "0", "v"),
            ("LSET", "shortlist", "5", "v"),
        ]
        replies = {}

        def work(i):
            mine = connect(self.server, db)
            for n in range(300):
                command = failing[(i + n) % len(failing)]
                with self.assertRaises(redis.ResponseError, msg=command) as refused:
                    mine.execute_command(*command)
                replies.setdefault(command, set()).add(str(refused.exception))
                mine.incr("counter")
                mine.hset("h", "f%d" % i, n)

        in_parallel(work, range(CLIENTS))
        # A command answers its own error every time, whatever shared its
        # commit.
        for command in failing:
            self.assertEqual(len(replies[command]), 1, (command, replies[command]))
        self.assertEqual(c.get("counter"), str(CLIENTS * 300))
        self.assertEqual(c.get("text"), "not a number")
        self.assertEqual(c.get("big"), str(2 ** 63 - 1))
        self.assertEqual(c.hgetall("texthash"), {"f": "abc"})
        self.assertEqual(c.lrange("shortlist", 0, -1), ["a", "b"])
        self.assertEqual(c.exists("nolist"), 0)
        self.assertEqual(c.hgetall("h"), {"f%d" % i: "299" for i in range(CLIENTS)})


if __name__ == "__main__":
    unittest.main()
