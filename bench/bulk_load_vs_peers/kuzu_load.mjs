// The Kùzu side of bulk_load_vs_peers.py: loads person.csv and knows.csv
// with COPY FROM into a fresh database (Person with name as primary key,
// KNOWS), then runs `commits` transactions of one new node and one edge to a
// random existing node, on 1 and on 8 concurrent connections. Prints one
// JSON line: {"load": s, "commits": {"1": s, "8": s}, "rss_mb": after load}.
// Kùzu comes from ../zql_vs_kuzu (its install-kuzu script).
// usage: node kuzu_load.mjs dir nodes commits
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const kuzu = createRequire(import.meta.url)(path.join(here, "..", "zql_vs_kuzu", "node_modules", "kuzu"));

const [dir, nodesText, commitsText] = process.argv.slice(2);
const nodes = Number(nodesText);
const commits = Number(commitsText);

const db = new kuzu.Database(path.join(dir, "kuzu_db"));
const conn = new kuzu.Connection(db);
await conn.query("CREATE NODE TABLE Person(name STRING, age INT64, city STRING, PRIMARY KEY(name))");
await conn.query("CREATE REL TABLE KNOWS(FROM Person TO Person)");
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
let start = process.hrtime.bigint();
await conn.query(`COPY Person FROM '${path.join(dir, "person.csv")}' (HEADER=false)`);
await conn.query(`COPY KNOWS FROM '${path.join(dir, "knows.csv")}' (HEADER=false)`);
const load = seconds(start);
const rss = process.memoryUsage().rss / 1e6;

// A small seeded generator for the edge targets; the work per commit does
// not depend on which node is picked.
function targets(seed) {
  let s = BigInt(seed + 1);
  return () => Number((s = (s * 6364136223846793005n + 1442695040888963407n) & ((1n << 64n) - 1n)) >> 33n) % nodes;
}

async function work(c, t, per) {
  const pick = targets(t);
  for (let i = 0; i < per; ++i) {
    // One statement is one transaction. Kùzu runs one write transaction at
    // a time and refuses another meanwhile: a refused one is tried again.
    const statement = `MATCH (b:Person {name: 'p${pick()}'}) ` +
                      `CREATE (:Person {name: 'k${t}-${i}', age: 30, city: 'Oslo'})-[:KNOWS]->(b)`;
    for (;;) {
      try {
        await c.query(statement);
        break;
      } catch (e) {
        if (!String(e.message).includes("Only one write transaction")) throw e;
        await new Promise((resolve) => setImmediate(resolve));
      }
    }
  }
}

const times = {};
for (const threads of [1, 8]) {
  const conns = Array.from({ length: threads }, () => new kuzu.Connection(db));
  const per = Math.floor(commits / threads);
  start = process.hrtime.bigint();
  await Promise.all(conns.map((c, t) => work(c, threads * 100 + t, per)));
  times[threads] = seconds(start);
}
console.log(JSON.stringify({ load, commits: times, rss_mb: rss }));
