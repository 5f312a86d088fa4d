"""What the end-to-end tests share beyond starting a server (harness.py):
logged-in redis-py clients, work run on many threads at once or in the
background, writers that note when each write was acknowledged, and kill -9
with the check of what a restart kept.

A failure on a thread of its own is raised on the test's thread once that
thread has ended, so it fails the test instead of only being printed."""

import signal
import threading
import time
import unittest

import redis

from harness import SECRET, Server, base_env

CLIENTS = 8
# How long the threads of one run may take together, also on a loaded machine.
RUN_TIMEOUT = 300.0


def connect(server, db=None, timeout=30, decode_responses=True):
    """A redis-py client logged in with the administrator secret, on
    database `db` when given; INFO and SELECT replies come as sent, not as
    redis-py reshapes them."""
    client = redis.Redis(port=server.port, decode_responses=decode_responses, socket_timeout=timeout)
    for name in ("INFO", "SELECT"):
        client.response_callbacks.pop(name, None)
    client.execute_command("SAUTH", SECRET)
    if db is not None:
        client.execute_command("SELECT", db)
    return client


def start_server(**env):
    """A started server with `env` added to its environment; skips the test
    where the binary has no logins by secret."""
    server = Server(env=base_env(**env))
    server.start()
    try:
        with redis.Redis(port=server.port, socket_timeout=5) as probe:
            probe.execute_command("SAUTH", SECRET)
    except redis.ResponseError as error:
        if "unknown command" in str(error):
            server.stop()
            server.close()
            raise unittest.SkipTest("logins by secret are not built in")
    return server


def lost_writes(client, expected):
    """The keys of `expected` (key -> value) that do not hold their value."""
    keys = sorted(expected)
    values = client.mget(keys) if keys else []
    return [key for key, value in zip(keys, values) if value != expected[key]]


def rss_kib(pid):
    """The resident size of a running process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("process %d has no resident size: it has ended" % pid)


def in_parallel(work, items, together=False, timeout=RUN_TIMEOUT):
    """Runs work(item) for each item, each on a thread of its own, all at
    once; with `together` every call waits until all threads are ready.
    Returns the results in the order of the items; raises the first failure
    once every thread has ended."""
    items = list(items)
    results = [None] * len(items)
    failures = []
    ready = threading.Barrier(len(items)) if together else None

    def run(n):
        try:
            if ready:
                ready.wait()
            results[n] = work(items[n])
        except BaseException as error:  # noqa: BLE001 - raised on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(len(items))]
    for thread in threads:
        thread.start()
    _join(threads, timeout)
    if failures:
        raise failures[0]
    return results


class Background(threading.Thread):
    """work(*args) on a thread of its own. As a context manager it starts on
    entry and is waited for at the end of the block; `finish` waits too.
    Either raises what the work raised; its return value is `result`."""

    def __init__(self, work, *args):
        super().__init__(daemon=True)
        self.work = work
        self.args = args
        self.result = None
        self.failure = None

    def run(self):
        try:
            self.result = self.work(*self.args)
        except BaseException as error:  # noqa: BLE001 - raised by finish
            self.failure = error

    def finish(self, timeout=RUN_TIMEOUT):
        _join([self], timeout)
        if self.failure is not None:
            raise self.failure
        return self.result

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is None:
            self.finish()
        else:
            self.join(RUN_TIMEOUT)


def _join(threads, timeout):
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    still = sum(thread.is_alive() for thread in threads)
    if still:
        raise AssertionError("%d thread(s) still running after %.0f s" % (still, timeout))


class AckedWriter(threading.Thread):
    """Writes <prefix><i> = i one key after another on its own connection,
    `depth` at a time in a pipeline, and notes the monotonic time each write
    was acknowledged, until the connection breaks, an error reply comes
    (kept in `error`) or `stop` is set."""

    def __init__(self, server, db, prefix="k", depth=1):
        super().__init__(daemon=True)
        self.client = connect(server, db)
        self.prefix = prefix
        self.depth = depth
        self.acked = []  # (i, monotonic time)
        self.error = None
        self.stop = threading.Event()

    def run(self):
        i = 0
        try:
            while not self.stop.is_set():
                pipe = self.client.pipeline(transaction=False)
                for n in range(i, i + self.depth):
                    pipe.set("%s%d" % (self.prefix, n), str(n))
                pipe.execute()
                at = time.monotonic()
                self.acked += [(n, at) for n in range(i, i + self.depth)]
                i += self.depth
        except (redis.ConnectionError, redis.TimeoutError):
            pass
        except redis.ResponseError as error:
            self.error = error


def kill(server):
    """SIGKILL; returns the monotonic time it was sent."""
    server.proc.send_signal(signal.SIGKILL)
    killed_at = time.monotonic()
    server.proc.wait()
    return killed_at


def kill_while_writing(server, writers, seconds):
    """Starts the writers, kills the server `seconds` later and stops them;
    returns the time of the kill."""
    for writer in writers:
        writer.start()
    time.sleep(seconds)
    killed_at = kill(server)
    for writer in writers:
        writer.stop.set()
    _join(writers, RUN_TIMEOUT)
    return killed_at


def check_after_kill(test, client, writer, killed_at, window):
    """The keys of `writer` present are a prefix of its writes, each with its
    value, and every write acknowledged more than `window` seconds before
    the kill is there. Returns the length of the prefix."""
    test.assertIsNone(writer.error, "a write before the kill was answered with an error")
    # An unanswered pipeline may have landed whole or in part.
    names = ["%s%d" % (writer.prefix, i) for i in range(len(writer.acked) + writer.depth)]
    values = []
    for at in range(0, len(names), 1000):
        values += client.mget(names[at:at + 1000])
    present = [v is not None for v in values]
    kept = present.index(False) if False in present else len(present)
    test.assertNotIn(True, present[kept:], "the keys of %s* present are not a prefix of the writes" % writer.prefix)
    test.assertEqual(values[:kept], [str(i) for i in range(kept)])
    for i, at in writer.acked:
        if at < killed_at - window:
            test.assertLess(i, kept, "%s%d was acknowledged %.3f s before the kill"
                            % (writer.prefix, i, killed_at - at))
    return kept
