"""Attacks on the logins and on the administration records: replayed and
expired challenges, expired and stale tokens, a database administrator who
lost the right, racing changes of one record, and a flood of challenges."""

import threading
import time
import unittest

from harness import SECRET, Server, base_env
from differential import Error, ExactClient
from signer import Signer

VERIFY_FAILED = Error("ERR signature verification failed")
INVALID = Error("ERR invalid credentials")
NOAUTH = Error("NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.")


def challenges(client, count):
    pipe = client.redis.pipeline(transaction=False)
    for _ in range(count):
        pipe.execute_command("CHALLENGE")
    issued = pipe.execute()
    assert len(issued) == count
    return issued


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Without the sanitizer's quarantine, freed memory is reused and the
        # resident size follows what the server holds.
        env = base_env(ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=0")
        cls.server = Server(env=env)
        cls.server.start()
        cls.admin = ExactClient(cls.server.port)
        assert cls.admin("SAUTH", SECRET) == "OK"

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.server.stop()
        cls.server.close()

    def client(self):
        return ExactClient(self.server.port)

    def key_user(self, db, right):
        user = Signer()
        self.assertEqual(self.admin("USER.CREATE", user.pubkey), "OK")
        self.assertEqual(self.admin("USER.GRANT", db, user.pubkey, right), "OK")
        return user

    def test_a_replayed_challenge_gives_no_second_token(self):
        db = self.admin("DATABASE.CREATE", "k")
        user = self.key_user(db, "read")
        with self.client() as c:
            challenge = c("CHALLENGE")
            signature = user.sign(challenge)
            self.assertRegex(c("TOKEN", user.pubkey, signature), r"^[0-9a-f]{64}$")
            self.assertEqual(c("TOKEN", user.pubkey, signature), VERIFY_FAILED)

    def test_racing_tokens_of_one_challenge_give_one_token(self):
        db = self.admin("DATABASE.CREATE", "k")
        user = self.key_user(db, "read")
        clients = [self.client() for _ in range(16)]
        try:
            challenge = clients[0]("CHALLENGE")
            signature = user.sign(challenge)
            replies = [None] * len(clients)
            start = threading.Barrier(len(clients))

            def present(i):
                start.wait()
                replies[i] = clients[i]("TOKEN", user.pubkey, signature)

            threads = [threading.Thread(target=present, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            tokens = [r for r in replies if not isinstance(r, Error)]
            self.assertEqual(len(tokens), 1, replies)
            self.assertEqual(replies.count(VERIFY_FAILED), len(clients) - 1)
        finally:
            for c in clients:
                c.close()

    def test_a_revoked_users_old_token_logs_in_no_more(self):
        db = self.admin("DATABASE.CREATE", "k")
        user = self.key_user(db, "write")
        with self.client() as c:
            token = user.token(c)
            self.assertEqual(c("AUTH", token), "OK")
        self.assertEqual(self.admin("USER.REVOKE", db, user.pubkey), "OK")
        with self.client() as c:
            self.assertEqual(c("AUTH", token), INVALID)
            self.assertEqual(c("GET", "ping"), NOAUTH)

    def test_a_database_admin_cannot_grant_after_losing_admin(self):
        db = self.admin("DATABASE.CREATE", "k")
        self.assertEqual(self.admin("USER.CREATESECRET", "fallen", "fallen-secret"), "OK")
        self.assertEqual(self.admin("USER.CREATESECRET", "friend", "friend-secret"), "OK")
        self.assertEqual(self.admin("USER.GRANT", db, "fallen", "admin"), "OK")
        with self.client() as c:
            self.assertEqual(c("SAUTH", "fallen-secret"), "OK")
            self.assertEqual(c("USER.GRANT", db, "friend", "read"), "OK")
            self.assertEqual(self.admin("USER.GRANT", db, "fallen", "read"), "OK")
            # The session still holds admin from its login; DB0 no longer does.
            self.assertEqual(c("USER.GRANT", db, "friend", "admin"),
                             Error("ERR no permission to grant on this database"))
            self.assertEqual(c("USER.REVOKE", db, "friend"),
                             Error("ERR no permission to revoke on this database"))
        status = self.admin("DATABASE.STATUS", db)
        self.assertEqual(status[status.index("users") + 1], 2)

    def test_racing_grants_and_revokes_lose_no_change(self):
        db = self.admin("DATABASE.CREATE", "k")
        names = [f"racer{i}" for i in range(24)]
        for name in names:
            self.assertEqual(self.admin("USER.CREATESECRET", name, name + "-secret"), "OK")
        for name in names[12:]:
            self.assertEqual(self.admin("USER.GRANT", db, name, "read"), "OK")
        failures = []

        def change(name):
            with self.client() as c:
                c("SAUTH", SECRET)
                reply = c("USER.GRANT", db, name, "write") if name in names[:12] else c("USER.REVOKE", db, name)
                if reply != "OK":
                    failures.append((name, reply))

        threads = [threading.Thread(target=change, args=(name,)) for name in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        status = self.admin("DATABASE.STATUS", db)
        self.assertEqual(status[status.index("users") + 1], 12)
        for name in names[:12]:
            with self.client() as c:
                self.assertEqual(c("SAUTH", name + "-secret"), "OK")
                self.assertNotEqual(c("SET", "k", "v"), Error("ERR no permission to execute 'SET'"))

    def test_racing_creations_give_distinct_numbers(self):
        numbers = []
        lock = threading.Lock()

        def create():
            with self.client() as c:
                c("SAUTH", SECRET)
                n = c("DATABASE.CREATE", "k")
                with lock:
                    numbers.append(n)

        threads = [threading.Thread(target=create) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(isinstance(n, int) for n in numbers), numbers)
        self.assertEqual(len(set(numbers)), 8)

    def test_a_flood_of_challenges_stays_bounded(self):
        with self.client() as c:
            first = c("CHALLENGE")
            challenges(c, 9_999)
            before = vm_rss_kib(self.server.proc.pid)
            for _ in range(10):
                challenges(c, 10_000)
            after = vm_rss_kib(self.server.proc.pid)
            # 100,000 more challenges: the store still holds 10,000.
            self.assertLess(after - before, 16 * 1024, (before, after))
            # The oldest were dropped first.
            admin_key = Signer()
            self.assertEqual(self.admin("ADMIN.ADD", admin_key.pubkey), "OK")
            self.assertEqual(c("TOKEN", admin_key.pubkey, admin_key.sign(first)), VERIFY_FAILED)
            self.assertRegex(admin_key.token(c), r"^[0-9a-f]{64}$")

    def test_the_newest_ten_thousand_challenges_are_kept(self):
        admin_key = Signer()
        self.assertEqual(self.admin("ADMIN.ADD", admin_key.pubkey), "OK")
        with self.client() as c:
            first = c("CHALLENGE")
            rest = challenges(c, 9_999)
            # The ten thousand and first drops the oldest only.
            challenges(c, 1)
            self.assertEqual(c("TOKEN", admin_key.pubkey, admin_key.sign(first)), VERIFY_FAILED)
            self.assertRegex(c("TOKEN", admin_key.pubkey, admin_key.sign(rest[0])), r"^[0-9a-f]{64}$")

    def test_a_token_logs_in_with_what_its_key_holds_now(self):
        db = self.admin("DATABASE.CREATE", "k")
        keeper = Signer()  # so that the last key administrator is never removed
        self.assertEqual(self.admin("ADMIN.ADD", keeper.pubkey), "OK")
        no_access = Error(f"ERR no permission to access database {db}")
        cases = [
            # (what the key holds at TOKEN, the change after it, AUTH's reply, then SELECT's and SET's)
            ("write", lambda key: self.admin("USER.GRANT", db, key, "read"), "OK", "OK",
             Error("ERR no permission to execute 'SET'")),
            ("write", lambda key: self.admin("USER.DELETE", key), INVALID, no_access, NOAUTH),
            ("read", lambda key: self.admin("ADMIN.ADD", key), "OK", "OK", "OK"),
            ("server admin", lambda key: self.admin("ADMIN.REMOVE", key), INVALID, no_access, NOAUTH),
        ]
        for held, change, auth_reply, select_reply, set_reply in cases:
            if held == "server admin":
                user = Signer()
                self.assertEqual(self.admin("ADMIN.ADD", user.pubkey), "OK")
            else:
                user = self.key_user(db, held)
            with self.client() as c:
                token = user.token(c)
            self.assertEqual(change(user.pubkey), "OK")
            with self.subTest(held=held, change=change), self.client() as c:
                self.assertEqual(c("AUTH", token), auth_reply)
                self.assertEqual(c("SELECT", db), select_reply)
                self.assertEqual(c("SET", "k", "v"), set_reply)

    def test_racing_additions_of_administrators_and_users_lose_none(self):
        admins = [Signer() for _ in range(8)]
        key_users = [Signer() for _ in range(8)]
        names = [f"joiner{i}" for i in range(8)]
        commands = ([("ADMIN.ADD", a.pubkey) for a in admins] + [("USER.CREATE", u.pubkey) for u in key_users] +
                    [("USER.CREATESECRET", n, n + "-secret") for n in names])
        replies = []

        def run(command):
            with self.client() as c:
                c("SAUTH", SECRET)
                replies.append(c(*command))

        threads = [threading.Thread(target=run, args=(command,)) for command in commands]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(replies, ["OK"] * len(commands))
        listed = self.admin("ADMIN.LIST")
        self.assertEqual([a.pubkey for a in admins if a.pubkey not in listed], [])
        db = self.admin("DATABASE.CREATE", "k")
        for user in [u.pubkey for u in key_users] + names:
            self.assertEqual(self.admin("USER.GRANT", db, user, "read"), "OK")
        for name in names:
            with self.client() as c:
                self.assertEqual(c("SAUTH", name + "-secret"), "OK")


class Lifetimes(unittest.TestCase):
    def test_challenges_and_tokens_expire(self):
        env = base_env(NUVRAKV_TEST_CHALLENGE_SECONDS="2", NUVRAKV_TEST_TOKEN_SECONDS="3")
        admin = Signer()
        with Server(extra_args=["--admin-pubkey", admin.pubkey], env=env) as server, ExactClient(server.port) as c:
            stale = c("CHALLENGE")
            token = admin.token(c)
            self.assertEqual(c("AUTH", token), "OK")
            time.sleep(3.2)
            self.assertEqual(c("TOKEN", admin.pubkey, admin.sign(stale)), VERIFY_FAILED)
            # An expired token is no token: AUTH tries it as a secret.
            self.assertEqual(c("AUTH", token), INVALID)
            self.assertEqual(admin.log_in(c), "OK")


if __name__ == "__main__":
    unittest.main()
