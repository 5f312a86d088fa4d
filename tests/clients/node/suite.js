// ioredis with its default options against a running server: login with a
// password, set/get, a 1,000-command pipeline, hashes from objects, a stream
// read through a consumer group, and quit(), after which the process must
// end by itself. Usage: node suite.js <port> (NUVRAKV_SECRET holds the secret).
"use strict";

const assert = require("node:assert/strict");
const Redis = require("ioredis");

async function plainCalls(redis) {
  assert.equal(await redis.set("io:s", "value"), "OK");
  assert.equal(await redis.get("io:s"), "value");
  assert.equal(await redis.get("io:missing"), null);
  assert.equal(await redis.set("io:s", "other", "NX"), null);
  assert.equal(await redis.incrby("io:n", 5), 5);
  assert.deepEqual(await redis.mget("io:s", "io:n", "io:missing"), ["value", "5", null]);
  assert.equal(await redis.set("io:ü", "grüße ✓"), "OK");
  assert.equal(await redis.get("io:ü"), "grüße ✓");
  await assert.rejects(redis.incr("io:s"), /integer/);
}

async function pipeline(redis) {
  const pipe = redis.pipeline();
  for (let i = 0; i < 500; i++) pipe.set(`io:pipe:${i}`, String(i));
  for (let i = 0; i < 499; i++) pipe.get(`io:pipe:${i}`);
  pipe.incr("io:s"); // fails in its place; the others still run
  const results = await pipe.exec();
  assert.equal(results.length, 1000);
  results.slice(0, 500).forEach(([error, reply]) => assert.deepEqual([error, reply], [null, "OK"]));
  results.slice(500, 999).forEach(([error, reply], i) => assert.deepEqual([error, reply], [null, String(i)]));
  assert.match(results[999][0].message, /integer/);
}

async function hashes(redis) {
  const profile = { name: "Ada", city: "Zürich", visits: "3", empty: "" };
  assert.equal(await redis.hset("io:h", profile), 4);
  assert.deepEqual(await redis.hgetall("io:h"), profile);
  assert.equal(await redis.hset("io:h", new Map([["city", "Bern"], ["lang", "de"]])), 1);
  assert.deepEqual(await redis.hmget("io:h", "city", "lang", "missing"), ["Bern", "de", null]);
  assert.equal(await redis.hincrby("io:h", "visits", 2), 5);
  assert.deepEqual(await redis.hgetall("io:nohash"), {});
}

async function stream(redis) {
  assert.equal(await redis.xgroup("CREATE", "io:jobs", "workers", "$", "MKSTREAM"), "OK");
  await assert.rejects(redis.xgroup("CREATE", "io:jobs", "workers", "$"), /BUSYGROUP/);
  const ids = [];
  for (let i = 0; i < 6; i++) ids.push(await redis.xadd("io:jobs", "*", "job", String(i), "kind", "resize"));
  assert.equal(await redis.xlen("io:jobs"), 6);

  const first = await redis.xreadgroup("GROUP", "workers", "alice", "COUNT", 2, "STREAMS", "io:jobs", ">");
  assert.deepEqual(first, [["io:jobs", [[ids[0], ["job", "0", "kind", "resize"]], [ids[1], ["job", "1", "kind", "resize"]]]]]);
  const rest = await redis.xreadgroup("GROUP", "workers", "bob", "STREAMS", "io:jobs", ">");
  assert.deepEqual(rest[0][1].map(([id]) => id), ids.slice(2));

  assert.deepEqual(await redis.xpending("io:jobs", "workers"), [6, ids[0], ids[5], [["alice", "2"], ["bob", "4"]]]);
  assert.equal(await redis.xack("io:jobs", "workers", ...ids.slice(0, 2)), 2);
  const pending = await redis.xpending("io:jobs", "workers", "-", "+", 10);
  assert.deepEqual(pending.map(([id, consumer]) => [id, consumer]), ids.slice(2).map((id) => [id, "bob"]));
  assert.equal(await redis.xack("io:jobs", "workers", ...ids.slice(2)), 4);
  assert.equal((await redis.xpending("io:jobs", "workers"))[0], 0);
}

async function main() {
  const port = Number(process.argv[2]);
  const redis = new Redis({ host: "127.0.0.1", port, password: process.env.NUVRAKV_SECRET });
  redis.on("error", (error) => console.error("connection error:", error.message));
  for (const step of [plainCalls, pipeline, hashes, stream]) {
    await step(redis);
    console.log(`ok ${step.name}`);
  }
  assert.equal(await redis.quit(), "OK");
  console.log("ok quit");
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
