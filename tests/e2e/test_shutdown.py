"""SIGTERM while clients pipeline writes, round after round on one data
directory: connections to DB0 and to a created database send batches of
LPUSH, RPUSH and SET; each round the server is stopped with SIGTERM at a
random moment. It must exit with code 0 and no sanitizer report, and after
the restart every write that was answered (with anything but an error) is
there. Writes refused as the stop began are answered with an error."""

import os
import random
import signal
import threading
import time
import unittest

import redis

from harness import Server
from toolkit import connect, lost_writes

ROUNDS = int(os.environ.get("NUVRAKV_SHUTDOWN_ROUNDS", "20"))
CONNECTIONS_PER_DATABASE = 3
BATCH = 40
REFUSED = "server is shutting down"


class PipelinedWriter(threading.Thread):
    """Sends batches of one LPUSH, RPUSH or SET per write until the
    connection fails; keeps what each answered write wrote."""

    def __init__(self, server, db, tag):
        super().__init__()
        self.client = connect(server, db)
        self.tag = tag
        self.strings = {}  # key -> value
        self.elements = {"LPUSH": [], "RPUSH": []}  # element texts answered
        self.unexpected = []

    def run(self):
        i = 0
        try:
            while True:
                pipe = self.client.pipeline(transaction=False)
                sent = []
                for _ in range(BATCH):
                    name = ("LPUSH", "RPUSH", "SET")[i % 3]
                    item = "%s:%d" % (self.tag, i)
                    if name == "SET":
                        pipe.execute_command("SET", "s:" + item, item)
                    else:
                        pipe.execute_command(name, "%s:%s" % (name, self.tag), item)
                    sent.append((name, item))
                    i += 1
                replies = pipe.execute(raise_on_error=False)
                for (name, item), reply in zip(sent, replies):
                    if isinstance(reply, redis.ResponseError):
                        if REFUSED not in str(reply):
                            self.unexpected.append(str(reply))
                    elif name == "SET":
                        self.strings["s:" + item] = item
                    else:
                        self.elements[name].append(item)
        except (redis.ConnectionError, redis.TimeoutError, OSError):
            pass


class Shutdown(unittest.TestCase):
    def test_sigterm_during_pipelined_writes_keeps_every_answered_write(self):
        seed = int(os.environ.get("NUVRAKV_SHUTDOWN_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        server = Server()
        server.start()
        self.addCleanup(server.close)
        self.addCleanup(server.stop)
        created = connect(server).execute_command("DATABASE.CREATE", "shutdown key")
        answered = []
        for round_ in range(ROUNDS):
            with self.subTest(round=round_, seed=seed):
                if round_ > 0:
                    server.start()
                writers = [PipelinedWriter(server, db, "r%dc%d" % (round_, n))
                           for db in (0, created) for n in range(CONNECTIONS_PER_DATABASE)]
                for writer in writers:
                    writer.start()
                time.sleep(rng.uniform(0.05, 0.6))
                self.assertEqual(server.stop(signal.SIGTERM), 0, server.errors()[-2000:])
                for writer in writers:
                    writer.join()
                self.assertNotIn("Sanitizer", server.errors())
                for writer in writers:
                    self.assertEqual(writer.unexpected, [])
                answered += [(db, writer) for db, writer in zip(
                    [0] * CONNECTIONS_PER_DATABASE + [created] * CONNECTIONS_PER_DATABASE, writers)]
        server.start()
        self.assertGreater(sum(len(w.strings) for _, w in answered), ROUNDS)
        for db, writer in answered:
            self.assert_present(connect(server, db), writer)

    def assert_present(self, client, writer):
        self.assertEqual(lost_writes(client, writer.strings), [], "answered SETs lost")
        for name, items in writer.elements.items():
            stored = set(client.lrange("%s:%s" % (name, writer.tag), 0, -1))
            self.assertEqual([item for item in items if item not in stored], [], "answered %s lost" % name)


if __name__ == "__main__":
    unittest.main()
