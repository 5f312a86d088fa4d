"""Logging in: SAUTH and AUTH with a secret, and CHALLENGE, TOKEN and AUTH
with a real Ed25519 key pair, with the refusals of each step."""

import unittest

from harness import SECRET, Server, SharedServerTest
from differential import Error, ExactClient
from signer import Signer

NOAUTH = Error("NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.")
VERIFY_FAILED = Error("ERR signature verification failed")


class Logins(SharedServerTest):
    admin = Signer()
    server_options = {"extra_args": ["--admin-pubkey", admin.pubkey]}

    def client(self):
        return ExactClient(self.server.port)

    def test_secret_logins(self):
        with self.client() as c:
            self.assertEqual(c("SAUTH"), Error("ERR wrong number of arguments for 'SAUTH' command"))
            self.assertEqual(c("SAUTH", SECRET.upper()), Error("ERR invalid secret"))
            self.assertEqual(c("SAUTH", SECRET + " "), Error("ERR invalid secret"))
            self.assertEqual(c("ADMIN.LIST"), NOAUTH)
            self.assertEqual(c("SAUTH", SECRET, "ignored"), "OK")
            self.assertIsInstance(c("ADMIN.LIST"), list)
            # A failed login leaves the session as it was.
            self.assertEqual(c("SAUTH", "wrong-secret"), Error("ERR invalid secret"))
            self.assertEqual(c("AUTH", "wrong-secret"), Error("ERR invalid credentials"))
            self.assertIsInstance(c("ADMIN.LIST"), list)
        with self.client() as c:
            self.assertEqual(c("AUTH"), Error("ERR wrong number of arguments for 'AUTH' command"))
            self.assertEqual(c("AUTH", SECRET), "OK")
            self.assertIn(self.admin.pubkey, c("ADMIN.LIST"))

    def test_challenge_token_auth(self):
        with self.client() as issuer:
            first, second = issuer("CHALLENGE", "ignored"), issuer("CHALLENGE")
            for challenge in (first, second):
                self.assertRegex(challenge, r"^[0-9a-f]{64}$")
            self.assertNotEqual(first, second)
            # Either challenge serves; signed here, presented on another connection.
            with self.client() as c:
                token = c("TOKEN", self.admin.pubkey, self.admin.sign(second))
                self.assertRegex(token, r"^[0-9a-f]{64}$")
                # TOKEN alone does not log in.
                self.assertEqual(c("ADMIN.LIST"), NOAUTH)
                # A challenge serves one token only.
                self.assertEqual(c("TOKEN", self.admin.pubkey, self.admin.sign(second)), VERIFY_FAILED)
                self.assertRegex(c("TOKEN", self.admin.pubkey, self.admin.sign(first)), r"^[0-9a-f]{64}$")
        for _ in range(2):
            with self.client() as c:
                self.assertEqual(c("AUTH", token), "OK")
                self.assertIn(self.admin.pubkey, c("ADMIN.LIST"))
        self.assertTrue(self.server.wait_for_output(
            f"Token issued for pubkey {self.admin.pubkey[:16]} (server_admin=true)"))
        self.assertNotIn(token, self.server.output())

    def test_token_refusals(self):
        with self.client() as c:
            challenge = c("CHALLENGE")
            good = self.admin.sign(challenge)
            cases = [
                (("TOKEN", self.admin.pubkey), "ERR wrong number of arguments for 'TOKEN' command"),
                (("TOKEN", self.admin.pubkey[:63], good), "ERR invalid pubkey format"),
                (("TOKEN", self.admin.pubkey + "0", good), "ERR invalid pubkey format"),
                (("TOKEN", "g" + self.admin.pubkey[1:], good), "ERR invalid pubkey format"),
                (("TOKEN", "g" + self.admin.pubkey[1:], good[:127]), "ERR invalid pubkey format"),
                (("TOKEN", self.admin.pubkey, good[:127]), "ERR invalid signature format"),
                (("TOKEN", self.admin.pubkey, good[:126] + "zz"), "ERR invalid signature format"),
                (("TOKEN", self.admin.pubkey, self.admin.key.sign(bytes.fromhex(challenge)).hex()),
                 VERIFY_FAILED),
                (("TOKEN", self.admin.pubkey, self.admin.sign("0" * 64)), VERIFY_FAILED),
                (("TOKEN", self.admin.pubkey, Signer().sign(challenge)), VERIFY_FAILED),
            ]
            for args, text in cases:
                with self.subTest(args=args[1:]):
                    self.assertEqual(c(*args), Error(text))
            # None of those consumed the challenge.
            self.assertRegex(c("TOKEN", self.admin.pubkey, good), r"^[0-9a-f]{64}$")

    def test_a_key_without_rights_is_not_found_and_keeps_its_challenge(self):
        stranger = Signer()
        with self.client() as c:
            challenge = c("CHALLENGE")
            signature = stranger.sign(challenge)
            self.assertEqual(c("TOKEN", stranger.pubkey, signature), Error("ERR user not found"))
            with self.client() as admin:
                self.assertEqual(admin("SAUTH", SECRET), "OK")
                self.assertEqual(admin("ADMIN.ADD", stranger.pubkey), "OK")
            self.assertRegex(c("TOKEN", stranger.pubkey, signature), r"^[0-9a-f]{64}$")
            with self.client() as admin:
                self.assertEqual(admin("SAUTH", SECRET), "OK")
                self.assertEqual(admin("ADMIN.REMOVE", stranger.pubkey), "OK")

    def test_a_key_is_one_key_in_either_case(self):
        upper = Signer()
        with Server(extra_args=["--admin-pubkey", upper.pubkey.upper()]) as server, ExactClient(server.port) as c:
            challenge = c("CHALLENGE")
            token = c("TOKEN", upper.pubkey.upper(), upper.sign(challenge))
            self.assertRegex(token, r"^[0-9a-f]{64}$")
            self.assertEqual(c("AUTH", token), "OK")
            self.assertEqual(c("ADMIN.LIST"), [upper.pubkey])
            self.assertTrue(server.wait_for_output(
                f"Token issued for pubkey {upper.pubkey[:16]} (server_admin=true)"))
            # A user made and granted in upper case is deleted in lower case.
            user = Signer()
            db = c("DATABASE.CREATE", "k")
            self.assertEqual(c("USER.CREATE", user.pubkey.upper()), "OK")
            self.assertEqual(c("USER.GRANT", db, user.pubkey.upper(), "write"), "OK")
            self.assertEqual(c("USER.DELETE", user.pubkey), "OK")
            self.assertEqual(c("TOKEN", user.pubkey, user.sign(c("CHALLENGE"))), Error("ERR user not found"))
            self.assertEqual(c("USER.GRANT", db, user.pubkey, "read"),
                             Error("ERR user does not exist. Use USER.CREATE first."))
            self.assertEqual(c("ADMIN.ADD", user.pubkey.upper()), "OK")
            self.assertIn(user.pubkey, c("ADMIN.LIST"))
            self.assertEqual(c("ADMIN.REMOVE", user.pubkey), "OK")
            self.assertEqual(c("ADMIN.LIST"), [upper.pubkey])

    def test_no_secret_or_token_reaches_the_log(self):
        with self.client() as c:
            token = self.admin.token(c)
            self.assertEqual(c("AUTH", token), "OK")
            self.assertEqual(c("SAUTH", SECRET), "OK")
            self.assertEqual(c("AUTH", SECRET), "OK")
        self.assertTrue(self.server.wait_for_output("Admin authenticated via AUTH command"))
        out = self.server.output()
        self.assertIn("Admin authenticated via secret", out)
        for text in (token, SECRET, "e2e-key"):
            self.assertNotIn(text, out)


if __name__ == "__main__":
    unittest.main()
