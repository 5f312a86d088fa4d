"""An Ed25519 key pair that logs in by CHALLENGE, TOKEN and AUTH, signing with
an independent implementation (Python `cryptography`)."""

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from differential import Error


class Signer:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.pubkey = raw.hex()

    def sign(self, challenge):
        """The signature of the challenge's 64 characters, as hex."""
        return self.key.sign(challenge.encode()).hex()

    def token(self, client):
        """A token issued over `client` (an ExactClient), or TOKEN's error."""
        return client("TOKEN", self.pubkey, self.sign(client("CHALLENGE")))

    def log_in(self, client):
        token = self.token(client)
        return token if isinstance(token, Error) else client("AUTH", token)
