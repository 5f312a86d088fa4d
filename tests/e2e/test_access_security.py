"""Attacks on the logins and on the administration records: replayed and
expired challenges, expired and stale tokens, a database administrator who
lost the right, racing changes of one record, floods of challenges and of
bad tokens."""

import os
import selectors
import socket
import threading
import time
import unittest

from harness import SECRET, Server, base_env, request
from differential import AdminServerTest, Error, ExactClient
from signer import Signer
from toolkit import Background, in_parallel, rss_kib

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


CHALLENGE_REQUEST = request("CHALLENGE")
CHALLENGE_REPLY_SIZE = len(b"$64\r\n") + 64 + 2


def cpu_seconds(pid):
    """The user and system time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fill_with_challenges(port, connections, each):
    """`connections` connections that ask for `each` challenges apiece and
    close; their challenges stay outstanding."""
    for _ in range(connections):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(CHALLENGE_REQUEST * each)
            got = 0
            while got < CHALLENGE_REPLY_SIZE * each:
                chunk = sock.recv(1 << 16)
                assert chunk, "connection closed while filling"
                got += len(chunk)


class ChallengeFlood:
    """Connections that ask for CHALLENGEs in batches, as fast as the server
    answers, from one thread, until stopped; `issued` counts the answers."""

    def __init__(self, port, connections, batch=200):
        self.batch = batch
        self.issued = 0
        self.stopping = threading.Event()
        self.sockets = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(connections)]
        self.thread = Background(self._run)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.finish(timeout=60)
        for sock in self.sockets:
            sock.close()
        # The server finishes the requests it read before it is stopped.
        time.sleep(2.0)

    def _run(self):
        selector = selectors.DefaultSelector()
        owed = {}
        for sock in self.sockets:
            sock.sendall(CHALLENGE_REQUEST * self.batch)
            owed[sock] = CHALLENGE_REPLY_SIZE * self.batch
            selector.register(sock, selectors.EVENT_READ)
        while not self.stopping.is_set():
            for key, _ in selector.select(timeout=0.1):
                sock = key.fileobj
                chunk = sock.recv(1 << 16)
                if not chunk:
                    return
                owed[sock] -= len(chunk)
                if owed[sock] <= 0:
                    self.issued += self.batch
                    sock.sendall(CHALLENGE_REQUEST * self.batch)
                    owed[sock] += CHALLENGE_REPLY_SIZE * self.batch
        selector.close()


def slow_login(port, signer, signing_seconds):
    """CHALLENGE, TOKEN and AUTH on one connection, with a signer that takes
    `signing_seconds`."""
    with ExactClient(port) as c:
        challenge = c("CHALLENGE")
        time.sleep(signing_seconds)
        token = c("TOKEN", signer.pubkey, signer.sign(challenge))
        return token if isinstance(token, Error) else c("AUTH", token)


class Security(AdminServerTest):
    # Without the sanitizer's quarantine, freed memory is reused and the
    # resident size follows what the server holds.
    server_options = {"env": base_env(ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=0")}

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
            replies = in_parallel(lambda c: c("TOKEN", user.pubkey, signature), clients, together=True)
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
        def change(name):
            with self.client() as c:
                c("SAUTH", SECRET)
                reply = c("USER.GRANT", db, name, "write") if name in names[:12] else c("USER.REVOKE", db, name)
                return (name, reply)

        self.assertEqual([failure for failure in in_parallel(change, names) if failure[1] != "OK"], [])
        status = self.admin("DATABASE.STATUS", db)
        self.assertEqual(status[status.index("users") + 1], 12)
        for name in names[:12]:
            with self.client() as c:
                self.assertEqual(c("SAUTH", name + "-secret"), "OK")
                self.assertNotEqual(c("SET", "k", "v"), Error("ERR no permission to execute 'SET'"))

    def test_racing_creations_give_distinct_numbers(self):
        def create(_):
            with self.client() as c:
                c("SAUTH", SECRET)
                return c("DATABASE.CREATE", "k")

        numbers = in_parallel(create, range(8))
        self.assertTrue(all(isinstance(n, int) for n in numbers), numbers)
        self.assertEqual(len(set(numbers)), 8)

    def test_a_flood_of_challenges_stays_bounded(self):
        with self.client() as c:
            first = c("CHALLENGE")
            challenges(c, 9_999)
            before = rss_kib(self.server.proc.pid)
            for _ in range(10):
                challenges(c, 10_000)
            after = rss_kib(self.server.proc.pid)
            # 100,000 more challenges: the store still holds 10,000.
            self.assertLess(after - before, 16 * 1024, (before, after))
            # The pipelines ran on connections of their own, which turned
            # over their own challenges only.
            admin_key = Signer()
            self.assertEqual(self.admin("ADMIN.ADD", admin_key.pubkey), "OK")
            self.assertRegex(c("TOKEN", admin_key.pubkey, admin_key.sign(first)), r"^[0-9a-f]{64}$")
            self.assertRegex(admin_key.token(c), r"^[0-9a-f]{64}$")

    def test_the_newest_sixteen_challenges_of_a_connection_are_kept(self):
        admin_key = Signer()
        self.assertEqual(self.admin("ADMIN.ADD", admin_key.pubkey), "OK")
        with self.client() as c, self.client() as other:
            first = c("CHALLENGE")
            rest = [c("CHALLENGE") for _ in range(15)]
            # The seventeenth drops that connection's oldest only.
            c("CHALLENGE")
            self.assertEqual(c("TOKEN", admin_key.pubkey, admin_key.sign(first)), VERIFY_FAILED)
            self.assertRegex(c("TOKEN", admin_key.pubkey, admin_key.sign(rest[0])), r"^[0-9a-f]{64}$")
            # Any connection may present a challenge another asked for.
            self.assertRegex(other("TOKEN", admin_key.pubkey, admin_key.sign(rest[1])), r"^[0-9a-f]{64}$")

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

    def test_changes_of_rights_reach_open_sessions(self):
        db = self.admin("DATABASE.CREATE", "k")
        keeper = Signer()  # so that the last key administrator is never removed
        self.assertEqual(self.admin("ADMIN.ADD", keeper.pubkey), "OK")
        no_access = Error(f"ERR no permission to access database {db}")
        no_set = Error("ERR no permission to execute 'SET'")
        names = iter(f"open{i}" for i in range(100))

        def key_admin():
            key = Signer()
            self.assertEqual(self.admin("ADMIN.ADD", key.pubkey), "OK")
            return key, key.pubkey

        def key_user(right):
            key = self.key_user(db, right)
            return key, key.pubkey

        def secret_user(right):
            name = next(names)
            self.assertEqual(self.admin("USER.CREATESECRET", name, name + "-secret"), "OK")
            self.assertEqual(self.admin("USER.GRANT", db, name, right), "OK")
            return name + "-secret", name

        # (who logs in, the change made from another session, what the open
        # session is answered next, in order)
        cases = [
            ("removed administrator", key_admin, lambda who: self.admin("ADMIN.REMOVE", who),
             [("ADMIN.LIST",), NOAUTH, ("ADMIN.ADD", "{who}"), NOAUTH, ("GET", "k"), NOAUTH]),
            ("removed administrator who is a user", key_admin,
             lambda who: (self.admin("USER.CREATE", who), self.admin("USER.GRANT", db, who, "read"),
                          self.admin("ADMIN.REMOVE", who))[-1],
             [("ADMIN.LIST",), Error("ERR only server admin can use ADMIN.LIST"),
              ("GET", "ping"), Error("ERR no permission to access database 0"),
              ("SELECT", db), "OK", ("GET", "ping"), "pong", ("SET", "k", "v"), no_set]),
            ("revoked key user", lambda: key_user("write"), lambda who: self.admin("USER.REVOKE", db, who),
             [("SET", "k", "v"), NOAUTH, ("GET", "ping"), NOAUTH]),
            ("deleted key user", lambda: key_user("write"), lambda who: self.admin("USER.DELETE", who),
             [("SET", "k", "v"), NOAUTH]),
            ("key user made administrator", lambda: key_user("read"), lambda who: self.admin("ADMIN.ADD", who),
             [("SET", "k", "v"), "OK", ("ADMIN.LIST",), list]),
            ("key user granted more", lambda: key_user("read"),
             lambda who: self.admin("USER.GRANT", db, who, "write"), [("SET", "k", "v"), "OK"]),
            ("revoked secret user", lambda: secret_user("write"), lambda who: self.admin("USER.REVOKE", db, who),
             [("SET", "k", "v"), no_access, ("GET", "ping"), no_access]),
            ("database admin downgraded to read", lambda: secret_user("admin"),
             lambda who: self.admin("USER.GRANT", db, who, "read"),
             [("FLUSHDB",), Error("ERR no permission to execute 'FLUSHDB'"), ("GET", "ping"), "pong"]),
        ]
        for name, log_in, change, replies in cases:
            credential, who = log_in()
            with self.subTest(name), self.client() as c:
                if isinstance(credential, Signer):
                    token = credential.token(c)
                    self.assertEqual(c("AUTH", token), "OK")
                else:
                    token = None
                    self.assertEqual(c("SAUTH", credential), "OK")
                self.assertNotEqual(c("SELECT", db), Error(f"ERR no permission to access database {db}"))
                if name.startswith("removed administrator"):
                    self.assertEqual(c("SELECT", 0), "OK")
                self.assertEqual(change(who), "OK")
                for command, reply in zip(replies[::2], replies[1::2]):
                    command = tuple(part.format(who=who) if isinstance(part, str) else part for part in command)
                    got = c(*command)
                    if reply is list:
                        self.assertIsInstance(got, list, command)
                    else:
                        self.assertEqual(got, reply, command)
                # A removed administrator could not put itself back: its token logs in no more.
                if name == "removed administrator":
                    with self.client() as other:
                        self.assertEqual(other("AUTH", token), INVALID)

    def test_a_public_database_made_private_refuses_an_open_anonymous_session(self):
        db = self.admin("DATABASE.CREATE", "k")
        self.assertEqual(self.admin("DATABASE.PUBLIC", db, "on"), "OK")
        with self.client() as c:
            self.assertEqual(c("SELECT", db), "OK")
            self.assertEqual(c("GET", "ping"), "pong")
            self.assertEqual(self.admin("DATABASE.PUBLIC", db, "off"), "OK")
            self.assertEqual(c("GET", "ping"), NOAUTH)

    def test_racing_additions_of_administrators_and_users_lose_none(self):
        admins = [Signer() for _ in range(8)]
        key_users = [Signer() for _ in range(8)]
        names = [f"joiner{i}" for i in range(8)]
        commands = ([("ADMIN.ADD", a.pubkey) for a in admins] + [("USER.CREATE", u.pubkey) for u in key_users] +
                    [("USER.CREATESECRET", n, n + "-secret") for n in names])
        def run(command):
            with self.client() as c:
                c("SAUTH", SECRET)
                return c(*command)

        replies = in_parallel(run, commands)
        self.assertEqual(replies, ["OK"] * len(commands))
        listed = self.admin("ADMIN.LIST")
        self.assertEqual([a.pubkey for a in admins if a.pubkey not in listed], [])
        db = self.admin("DATABASE.CREATE", "k")
        for user in [u.pubkey for u in key_users] + names:
            self.assertEqual(self.admin("USER.GRANT", db, user, "read"), "OK")
        for name in names:
            with self.client() as c:
                self.assertEqual(c("SAUTH", name + "-secret"), "OK")


class Floods(unittest.TestCase):
    """Anonymous clients asking for challenges or presenting bad tokens in
    bulk, each against a server of its own."""

    def setUp(self):
        self.key = Signer()
        # A few workers, so that work spread over them shows in the CPU time.
        self.server = Server(extra_args=["--admin-pubkey", self.key.pubkey],
                             env=base_env(NUVRAKV_WORKER_THREADS="4"))
        self.server.start()
        self.addCleanup(self.server.close)
        self.addCleanup(self.server.stop)

    def test_bad_tokens_against_a_full_store_keep_about_one_core_busy(self):
        fill_with_challenges(self.server.port, 625, 16)
        stranger = Signer()
        bad = request("TOKEN", stranger.pubkey, stranger.sign("0" * 64))
        flooders = [socket.create_connection(("127.0.0.1", self.server.port), timeout=30) for _ in range(24)]
        self.addCleanup(lambda: [sock.close() for sock in flooders])
        for sock in flooders:
            sock.sendall(bad * 4)
        time.sleep(1.0)
        pid = self.server.proc.pid
        started, used_before = time.monotonic(), cpu_seconds(pid)
        # Meanwhile a login on one connection, and PINGs, are not held up.
        login_started = time.monotonic()
        with ExactClient(self.server.port) as c:
            self.assertEqual(self.key.log_in(c), "OK")
            login_seconds = time.monotonic() - login_started
            for _ in range(20):
                self.assertEqual(c("PING"), "PONG")
        time.sleep(max(0.0, 4.0 - (time.monotonic() - started)))
        cores = (cpu_seconds(pid) - used_before) / (time.monotonic() - started)
        print(f"bad-token flood: {cores:.2f} cores busy, login took {login_seconds:.3f} s", flush=True)
        self.assertLess(cores, 1.8)
        self.assertLess(login_seconds, 10.0)

    def check_slow_logins_during_flood(self, connections):
        with ChallengeFlood(self.server.port, connections) as flood:
            deadline = time.monotonic() + 60
            while flood.issued < 1000 and flood.thread.is_alive() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(flood.issued, 1000, "the flood did not get going")
            counted, started = flood.issued, time.monotonic()
            for signing_seconds in (0.2, 0.2, 0.6):
                self.assertEqual(slow_login(self.server.port, self.key, signing_seconds), "OK")
            rate = (flood.issued - counted) / (time.monotonic() - started)
        print(f"challenge flood from {connections}: {rate:,.0f} challenges/s", flush=True)

    def test_a_slow_signer_logs_in_during_a_challenge_flood_from_two_connections(self):
        self.check_slow_logins_during_flood(2)

    def test_a_slow_signer_logs_in_during_a_challenge_flood_from_a_hundred_connections(self):
        self.check_slow_logins_during_flood(100)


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
