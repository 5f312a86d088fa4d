"""Log lines: the line format, the banner, NUVRAKV_LOG directives, --verbose,
NO_COLOR, and the vector index's own events."""

import re
import unittest

from harness import SECRET, Server, base_env

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*$")
BANNER = [
    "Nuvrakv starting...",
    "  Data directory: {data}",
    "  Unix socket: {socket}",
    "  TCP port: {port}",
    "  Max databases: 1000 (lazy loaded)",
    "  Encryption: ENABLED",
    "  Auth: Ed25519 signature-based (1 pubkeys)",
    "  Auth: Secret-based (2 secrets)",
    "  Idle DB timeout: 5 minutes",
]


def run_briefly(env, extra_args=()):
    """Starts a server, makes one TCP connection, stops it; returns stdout."""
    with Server(env=env, extra_args=extra_args) as server:
        server.cli("PING")
        server.wait_for_output("Redis TCP server listening", timeout=1)
    return server.output()


class Logging(unittest.TestCase):
    def test_line_format_and_banner(self):
        with Server(extra_args=["--admin-pubkey", "AB" * 32, "--admin-secret", "second-secret"]) as server:
            pass
        out = server.output()
        lines = out.splitlines()
        for line in lines:
            self.assertRegex(line, LINE)
        main_lines = [line.split(" nuvrakv: ", 1)[1] for line in lines if " nuvrakv: " in line]
        expected = [b.format(data=server.data_dir, socket=server.socket_path, port=server.port) for b in BANNER]
        self.assertEqual(main_lines[:len(BANNER)], expected)
        self.assertRegex(main_lines[len(BANNER)], r"^  Vm(RSS|Size):\s+\d+ kB$")
        self.assertIn(" INFO nuvrakv::nuvrakv_server::server: Redis TCP server listening on 0.0.0.0:", out)

    def test_filter_choice(self):
        connection_line = "DEBUG nuvrakv::nuvrakv_server::server: New TCP connection from 127.0.0.1:"
        cases = [
            # (NUVRAKV_LOG, --verbose, banner written, connection debug line written)
            (None, False, True, False),
            (None, True, True, True),
            ("warn", True, False, False),
            ("warn,not a directive!", False, True, False),
            ("nuvrakv=warn,nuvrakv::nuvrakv_server::server=debug", False, False, True),
            ("nuvrakv::nuvrakv_server=debug", False, False, True),
            ("nuvrakv::nuvrak=debug", False, False, False),
            ("DEBUG", False, True, True),
        ]
        for value, verbose, banner, connection in cases:
            with self.subTest(value=value, verbose=verbose):
                out = run_briefly(base_env(NUVRAKV_LOG=value), ["--verbose"] if verbose else [])
                self.assertEqual("Nuvrakv starting..." in out, banner)
                self.assertEqual(connection_line in out, connection)

    def test_empty_filter_writes_nothing(self):
        for value in ("", ",,"):
            with self.subTest(value=value):
                self.assertEqual(run_briefly(base_env(NUVRAKV_LOG=value)), "")

    def test_no_color(self):
        for value, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(NO_COLOR=value):
                out = run_briefly(base_env(NO_COLOR=value))
                self.assertEqual("\x1b[" in out, coloured)
                self.assertIn("Nuvrakv starting...", out)

    def test_vector_index_events_follow_the_filter(self):
        stats = " INFO lorpex::writer: BuildStats { n_links_added: "
        metadata = "DEBUG lorpex::writer: write the metadata..."
        cases = [
            # (NUVRAKV_LOG, build statistics written, debug line written)
            (None, True, False),
            ("info,lorpex::writer=debug", True, True),
            ("lorpex=debug", True, True),
            ("info,lorpex=off", False, False),
            ("warn", False, False),
        ]
        for value, with_stats, with_debug in cases:
            with self.subTest(value=value):
                with Server(env=base_env(NUVRAKV_LOG=value)) as server:
                    for command in (("VCREATE", "v", "2"), ("VADDMULTI", "v", "[[1,[0,1]],[2,[1,0]]]"),
                                    ("VBUILD", "v")):
                        self.assertNotIn("ERR", server.cli("-a", SECRET, "--no-auth-warning", *command))
                out = server.output()
                self.assertEqual(stats in out, with_stats)
                self.assertEqual(metadata in out, with_debug)
                for line in out.splitlines():
                    self.assertRegex(line, LINE)


if __name__ == "__main__":
    unittest.main()
