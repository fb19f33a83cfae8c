// The Kùzu side of the embeddings row of bulk_load_vs_peers.py: a node table
// Doc(id INT64 primary key, vec FLOAT[128]) loaded from the .npy pair
// ids.npy / vecs.npy with one COPY … BY COLUMN into a fresh database. Prints
// one JSON line: {"load": seconds of the COPY}. Kùzu comes from ../zql_vs_kuzu
// (its install-kuzu script).
// usage: node kuzu_embeddings.mjs dir dim
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const kuzu = createRequire(import.meta.url)(path.join(here, "..", "zql_vs_kuzu", "node_modules", "kuzu"));

const [dir, dimText] = process.argv.slice(2);
const dim = Number(dimText);
const db = new kuzu.Database(path.join(dir, "kuzu_embeddings_db"));
const conn = new kuzu.Connection(db);
await conn.query(`CREATE NODE TABLE Doc(id INT64, vec FLOAT[${dim}], PRIMARY KEY(id))`);
const start = process.hrtime.bigint();
await conn.query(`COPY Doc FROM ('${path.join(dir, "ids.npy")}', '${path.join(dir, "vecs.npy")}') BY COLUMN`);
const load = Number(process.hrtime.bigint() - start) / 1e9;
const count = await (await conn.query("MATCH (d:Doc) RETURN count(*) AS n")).getAll();
console.log(JSON.stringify({ load, rows: Number(count[0].n) }));
