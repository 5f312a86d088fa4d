"""kill -9 at random moments, round after round, on one data directory: in
each round a writer in DB0 and one in a created database write key after key
while the server is killed and started again. The keys present are a prefix
of each writer's writes; in DB0, whose writes are durable before they are
answered, every acknowledged write is there, and in the created database
every write acknowledged more than the durability window before the kill.
Nothing an earlier round kept is lost later."""

import os
import random
import time
import unittest

from toolkit import AckedWriter, check_after_kill, connect, kill_while_writing, start_server

ROUNDS = int(os.environ.get("NUVRAKV_KILL_ROUNDS", "50"))
# The pacing rule's 100 ms, with room for a slow sync on a loaded machine.
WINDOW = 0.5


class KillLoop(unittest.TestCase):
    def test_rounds_of_kill_and_restart_keep_every_durable_write(self):
        seed = int(os.environ.get("NUVRAKV_KILL_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        with start_server() as server:
            db = connect(server).execute_command("DATABASE.CREATE", "kill loop key")
            kept = {}
            for round_ in range(ROUNDS):
                with self.subTest(round=round_, seed=seed):
                    # DB0 answers after a durable commit: no window there.
                    targets = ((0, 0.0), (db, WINDOW))
                    writers = [AckedWriter(server, number, "r%d:" % round_) for number, _ in targets]
                    killed_at = kill_while_writing(server, writers, rng.uniform(0.02, 1.2))
                    server.start()
                    for writer, (number, window) in zip(writers, targets):
                        kept[(round_, number)] = (writer, check_after_kill(
                            self, connect(server, number), writer, killed_at, window))
            self.assertGreater(sum(len(w.acked) for w, _ in kept.values()), ROUNDS)
            for (round_, number), (writer, length) in kept.items():
                names = ["%s%d" % (writer.prefix, i) for i in range(length)]
                present = connect(server, number).exists(*names) if names else 0
                self.assertEqual(present, length, "round %d lost keys in database %d later" % (round_, number))


if __name__ == "__main__":
    unittest.main()
