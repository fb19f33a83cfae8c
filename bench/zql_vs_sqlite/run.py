#!/usr/bin/python3
"""FIND against SQLite, one query class per row, on two graphs.

Graphs (both loaded into ZudizID and into SQLite, WAL, synchronous=FULL):
  seeded    Person(name, age, city) nodes and KNOWS edges, 1M / 5M
            (--scale 0.02: 20k / 100k); hash index on Person.name.
            SQLite: person(id, name, age, city), knows(src, dst), indexes
            on person(name), knows(src), knows(dst).
  packages  Debian's package index on this machine (apt's
            /var/lib/apt/lists/*_main_binary-amd64_Packages.lz4, or
            --packages PATH): a Package(name, section, priority, version,
            size) node per package, a DEPENDS edge per distinct (package,
            package it depends on) pair of Depends and Pre-Depends,
            alternatives included, names that are no package left out, a
            RECOMMENDS edge the same way from Recommends; a Maintainer(name)
            node per maintainer with a MAINTAINED_BY edge from each of its
            packages, a Section(name) node per section with an IN_SECTION
            edge from each of its packages; hash indexes on Package.name and
            Package.section. SQLite: package(id, name, section, priority,
            version, size, maintainer, tag), maintainer(id, name),
            depends(src, dst, weight), recommends(src, dst), indexes on
            package's name, section and maintainer and on both edge ends.

Classes (each a list of statements with different values; the same list in
both systems): index-seeded node lookup, LIMIT 1, WHERE without an index,
ORDER BY ... LIMIT, ORDER BY over all, count(*), GROUP BY with aggregates,
one-hop count from an indexed start, two-hop DISTINCT, one hop seeded at the
far end, the start constraint in WHERE instead of the pattern, a join of two
patterns, `{1,3}` quantified paths (SQLite: a recursive CTE); on packages
also GROUP BY over a one-hop pattern (with HAVING), ORDER BY an aggregate,
ORDER BY an aggregate that is not projected, a grouped one-hop top-k
written out by EXPORT CSV, three patterns that close a cycle, a `{1,3}` path
seeded at its far end with a condition on its start, WHERE with an algorithm
function (degree; SQLite counts the edges at the node) beside a property
condition, sum and max per far node with HAVING, HAVING on an aggregate that
is not projected beside arithmetic over aggregates, a path program
(INIT/GATHER/RETURN; SQLite: a recursive CTE over paths that visit no node
twice), two-hop DISTINCT ends written as JSON lines (an EXPORT class: SQLite's
rows are written out as CSV or JSON lines in Python, and both texts are read
back as rows and compared),
UPDATE through a one-hop pattern (of nodes, of edges; each run writes a
value new to it) and DELETE through one (its edges put back between runs,
outside the timing; the answer compared is the number of nodes or edges
written). A write class also runs against SQLite keeping the same history
as ours: a second database with a history table per versioned table
(package_history, depends_history, recommends_history: the row's columns,
the id of the row it versions, valid_from, valid_to; indexed by that id);
each statement, in one transaction, closes the open history row of every
row it writes (valid_to set), writes the current rows and inserts their new
open history rows (none for a delete). Its row prints it beside plain
SQLite, with the ratio ours / SQLite-with-history. A class runs at
most --count statements, fewer when ours needs more than --budget seconds
for them (the first statement decides). Every answer is compared (as sorted
rows; in order where ORDER BY fixes it; LIMIT 1 by its row count) and a
mismatch is printed. Each row prints the statements run, the median over
--runs of the seconds per statement of both, and the ratio ours / SQLite.

With --reopen each graph is closed and opened again before its statements
run: they then read the graph as an open after a clean close loads it
rather than as the load left it in memory.

usage: PYTHONPATH=build/src/python bench/zql_vs_sqlite/run.py [--scale 1.0]
       [--packages PATH] [--only seeded|packages] [--runs 3] [--count 100]
       [--budget 20] [--classes "LIMIT 1;count(*)"] [--reopen]
"""
import argparse
import csv
import glob
import io
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

import zudizid

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Quito", "Turku"]
WRITTEN = ("nodes_updated", "edges_updated", "nodes_deleted", "edges_deleted")


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def sqlite_db(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    return db


def normal(value):
    return round(value, 6) if isinstance(value, float) else value


def ours_rows(g, query):
    result = g.execute_zql(query)
    if result.kind == "export":  # the text, read back as rows by the class's format
        return result.content
    if result.kind == "write":  # the nodes or edges it changed, as SQLite's rowcount
        return [(sum(result.write.get(k, 0) for k in WRITTEN),)]
    # GROUP BY adds the group's first node id ("n.id"), which no SQL here asks for.
    columns = [c for c in result.query.columns if not c.endswith(".id")]
    return [tuple(normal(row.get(c)) for c in columns) for row in result]


def lite_rows(db, sql, args):
    cursor = db.execute(sql, args)
    if cursor.description is None:  # a write: the rows it changed
        return [(cursor.rowcount,)]
    return [tuple(normal(v) for v in row) for row in cursor.fetchall()]


def lite_text(db, sql, args, form):
    """SQLite's rows written out as EXPORT writes them: CSV with a header, or
    one JSON object per line."""
    cursor = db.execute(sql, args)
    names = [d[0] for d in cursor.description]
    if form == "csv":
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(cursor)
        return out.getvalue()
    return "".join(json.dumps(dict(zip(names, row))) + "\n" for row in cursor)


def text_rows(text, form):
    """The rows of an exported text, each value as text (CSV has no types)."""
    if form == "csv":
        return [tuple(row) for row in list(csv.reader(io.StringIO(text)))[1:]]
    return [tuple(str(v) for v in json.loads(line).values()) for line in text.splitlines() if line.strip()]


# ---------------------------------------------------------------- graphs

def seeded(scale, tmp):
    nodes, edges = max(10, int(1_000_000 * scale)), max(10, int(5_000_000 * scale))
    rng = random.Random(42)
    people = [(f"p{i}", rng.randrange(18, 90), rng.choice(CITIES)) for i in range(nodes)]
    knows = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]

    g = zudizid.Graph.open(os.path.join(tmp, "seeded"))
    loader = g.bulk_loader(100_000)
    ids = [loader.add_node("Person", {"name": n, "age": a, "city": c}) for n, a, c in people]
    for s, t in knows:
        loader.add_edge(ids[s], ids[t], "KNOWS")
    loader.finish()
    g.execute_zql("CREATE INDEX ON Person(name)")

    db = sqlite_db(os.path.join(tmp, "seeded.sqlite"))
    db.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, city TEXT)")
    db.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO person VALUES (?,?,?,?)", ((i, n, a, c) for i, (n, a, c) in enumerate(people)))
    db.executemany("INSERT INTO knows VALUES (?,?)", knows)
    db.execute("COMMIT")
    for sql in ("CREATE INDEX person_name ON person(name)", "CREATE INDEX knows_src ON knows(src)",
                "CREATE INDEX knows_dst ON knows(dst)", "ANALYZE"):
        db.execute(sql)
    names = [p[0] for p in people]
    return g, db, f"seeded: {nodes} Person, {edges} KNOWS", names


def packages_text(path):
    if not path:
        found = sorted(glob.glob("/var/lib/apt/lists/*_main_binary-amd64_Packages*"), key=os.path.getsize)
        if not found:
            return None, None
        path = found[-1]
    if path.endswith(".lz4"):
        return subprocess.run(["lz4cat", path], check=True, capture_output=True).stdout.decode("utf-8"), path
    return open(path, encoding="utf-8").read(), path


class PackageGraph:
    """packages as (name, section, priority, version, size), maintainers by
    name, each package's maintainer index, DEPENDS and RECOMMENDS edges as
    sorted index pairs."""

    def __init__(self, text):
        self.packages, index, depends, recommends = [], {}, [], []
        self.maintainers, self.maintained_by = [], []
        maintainer_index = {}
        for stanza in text.split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
            name = fields.get("Package")
            if not name or name in index:
                continue
            index[name] = len(self.packages)
            size = fields.get("Installed-Size", "0")
            self.packages.append((name, fields.get("Section", "unknown"), fields.get("Priority", "optional"),
                                  fields.get("Version", ""), int(size) if size.isdigit() else 0))
            depends.append(" , ".join(fields.get(f, "") for f in ("Depends", "Pre-Depends")))
            recommends.append(fields.get("Recommends", ""))
            maintainer = fields.get("Maintainer", "unknown")
            if maintainer not in maintainer_index:
                maintainer_index[maintainer] = len(self.maintainers)
                self.maintainers.append(maintainer)
            self.maintained_by.append(maintainer_index[maintainer])
        self.sections = sorted({p[1] for p in self.packages})

        def pairs(texts):
            edges = set()
            for source, text in enumerate(texts):
                for alternative in re.split(r"[,|]", text):
                    target = index.get(alternative.strip().split(" ")[0].split(":")[0])
                    if target is not None and target != source:
                        edges.add((source, target))
            return sorted(edges)

        self.depends = pairs(depends)
        self.recommends = pairs(recommends)


_clock = [1]


def history_clock():
    """The next logical time of the history keeping SQLite side."""
    _clock[0] += 1
    return _clock[0]


def package_sqlite(path, pg, history):
    """The packages graph as SQLite tables; with `history` each versioned
    table (package, depends, recommends) has a history table of the same
    columns plus the versioned row's id and its validity, every row loaded
    with one open history row."""
    pkgs = pg.packages
    db = sqlite_db(path)
    db.execute("CREATE TABLE package(id INTEGER PRIMARY KEY, name TEXT, section TEXT, priority TEXT, version TEXT, "
               "size INTEGER, maintainer INTEGER, tag TEXT)")
    db.execute("CREATE TABLE maintainer(id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("CREATE TABLE depends(src INTEGER, dst INTEGER, weight INTEGER)")
    db.execute("CREATE TABLE recommends(src INTEGER, dst INTEGER)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO package VALUES (?,?,?,?,?,?,?,NULL)",
                   ((i, *p, pg.maintained_by[i]) for i, p in enumerate(pkgs)))
    db.executemany("INSERT INTO maintainer VALUES (?,?)", enumerate(pg.maintainers))
    db.executemany("INSERT INTO depends VALUES (?,?,NULL)", pg.depends)
    db.executemany("INSERT INTO recommends VALUES (?,?)", pg.recommends)
    if history:
        db.execute("CREATE TABLE package_history(id INTEGER, name TEXT, section TEXT, priority TEXT, version TEXT, "
                   "size INTEGER, maintainer INTEGER, tag TEXT, valid_from INTEGER, valid_to INTEGER)")
        db.execute("CREATE TABLE depends_history(e INTEGER, src INTEGER, dst INTEGER, weight INTEGER, "
                   "valid_from INTEGER, valid_to INTEGER)")
        db.execute("CREATE TABLE recommends_history(e INTEGER, src INTEGER, dst INTEGER, "
                   "valid_from INTEGER, valid_to INTEGER)")
        db.execute("INSERT INTO package_history SELECT *, 1, NULL FROM package")
        db.execute("INSERT INTO depends_history SELECT rowid, *, 1, NULL FROM depends")
        db.execute("INSERT INTO recommends_history SELECT rowid, *, 1, NULL FROM recommends")
    db.execute("COMMIT")
    indexes = ["CREATE INDEX package_name ON package(name)", "CREATE INDEX package_section ON package(section)",
               "CREATE INDEX package_maintainer ON package(maintainer)",
               "CREATE INDEX depends_src ON depends(src)", "CREATE INDEX depends_dst ON depends(dst)",
               "CREATE INDEX recommends_src ON recommends(src)", "CREATE INDEX recommends_dst ON recommends(dst)"]
    if history:
        indexes += ["CREATE INDEX package_history_id ON package_history(id)",
                    "CREATE INDEX depends_history_e ON depends_history(e)",
                    "CREATE INDEX recommends_history_e ON recommends_history(e)"]
    for sql in indexes + ["ANALYZE"]:
        db.execute(sql)
    return db


def packages(path, tmp):
    text, source = packages_text(path)
    if text is None:
        return None
    pg = PackageGraph(text)
    pkgs = pg.packages
    g = zudizid.Graph.open(os.path.join(tmp, "packages"))
    loader = g.bulk_loader(100_000)
    ids = [loader.add_node("Package", {"name": n, "section": s, "priority": p, "version": v, "size": z})
           for n, s, p, v, z in pkgs]
    maintainer_ids = [loader.add_node("Maintainer", {"name": m}) for m in pg.maintainers]
    section_ids = {s: loader.add_node("Section", {"name": s}) for s in pg.sections}
    for s, t in pg.depends:
        loader.add_edge(ids[s], ids[t], "DEPENDS")
    for s, t in pg.recommends:
        loader.add_edge(ids[s], ids[t], "RECOMMENDS")
    for i, p in enumerate(pkgs):
        loader.add_edge(ids[i], maintainer_ids[pg.maintained_by[i]], "MAINTAINED_BY")
        loader.add_edge(ids[i], section_ids[p[1]], "IN_SECTION")
    loader.finish()
    g.execute_zql("CREATE INDEX ON Package(name)")
    g.execute_zql("CREATE INDEX ON Package(section)")

    db = package_sqlite(os.path.join(tmp, "packages.sqlite"), pg, False)
    hist = package_sqlite(os.path.join(tmp, "packages_history.sqlite"), pg, True)

    def put_back(system, sections):
        """The RECOMMENDS edges from packages of `sections`, added again to "ours" or "sqlite"."""
        wanted = set(sections)
        edges = [(s, t) for s, t in pg.recommends if pkgs[s][1] in wanted]
        if system == "ours":
            tx = g.begin_transaction()
            for s, t in edges:
                tx.add_edge(ids[s], ids[t], "RECOMMENDS")
            tx.commit()
        elif system == "sqlite":
            db.execute("BEGIN")
            db.executemany("INSERT INTO recommends VALUES (?,?)", edges)
            db.execute("COMMIT")
        else:  # the history keeping side: each edge back with an open history row
            hist.execute("BEGIN")
            for s, t in edges:
                rowid = hist.execute("INSERT INTO recommends VALUES (?,?)", (s, t)).lastrowid
                hist.execute("INSERT INTO recommends_history VALUES (?,?,?,?,NULL)", (rowid, s, t, history_clock()))
            hist.execute("COMMIT")

    title = (f"packages: {len(pkgs)} Package, {len(pg.depends)} DEPENDS, {len(pg.recommends)} RECOMMENDS, "
             f"{len(pg.maintainers)} Maintainer, {len(pg.sections)} Section ({source})")
    return g, (db, hist), title, (pg, put_back)


# ---------------------------------------------------------------- classes
# Each class: (name, ZQL template, SQL, values, how answers compare:
# "set" sorted rows, "order" rows in order, "count" the number of rows).

def seeded_classes(names, count):
    rng = random.Random(11)

    def some(n):
        return [(rng.choice(names),) for _ in range(n)]

    ages = [(a,) for a in rng.sample(range(18, 90), 10)]
    once = [()]
    return [
        ("index lookup", "FIND n.name, n.age FROM (n:Person {{name: '{}'}})",
         "SELECT name, age FROM person WHERE name = ?", some(10 * count), "set"),
        ("LIMIT 1", "FIND n.name FROM (n:Person) LIMIT 1", "SELECT name FROM person LIMIT 1", once * count, "count"),
        ("WHERE, no index", "FIND n.name FROM (n:Person) WHERE n.age = {}",
         "SELECT name FROM person WHERE age = ?", ages, "set"),
        ("ORDER BY LIMIT", "FIND n.name, n.age FROM (n:Person) WHERE n.city = '{}' ORDER BY n.age DESC, n.name LIMIT 10",
         "SELECT name, age FROM person WHERE city = ? ORDER BY age DESC, name LIMIT 10",
         [(c,) for c in CITIES], "order"),
        ("ORDER BY all", "FIND n.name FROM (n:Person) ORDER BY n.name", "SELECT name FROM person ORDER BY name",
         once, "order"),
        ("count(*)", "FIND count(*) FROM (n:Person)", "SELECT count(*) FROM person", once * 10, "set"),
        ("GROUP BY", "FIND n.city, count(n) AS c, avg(n.age) AS a, max(n.age) AS m FROM (n:Person) GROUP BY n.city",
         "SELECT city, count(*), avg(age), max(age) FROM person GROUP BY city", once * 3, "set"),
        ("1-hop count", "FIND count(*) FROM (a:Person {{name: '{}'}})-[:KNOWS]->(b)",
         "SELECT count(*) FROM person a JOIN knows k ON k.src = a.id WHERE a.name = ?", some(10 * count), "set"),
        ("2-hop DISTINCT", "FIND DISTINCT c.name FROM (a:Person {{name: '{}'}})-[:KNOWS]->(b)-[:KNOWS]->(c)",
         "SELECT DISTINCT c.name FROM person a JOIN knows k1 ON k1.src = a.id JOIN knows k2 ON k2.src = k1.dst "
         "JOIN person c ON c.id = k2.dst WHERE a.name = ?", some(count), "set"),
        ("1-hop, far end", "FIND a.name FROM (a:Person)-[:KNOWS]->(b:Person {{name: '{}'}})",
         "SELECT a.name FROM person b JOIN knows k ON k.dst = b.id JOIN person a ON a.id = k.src WHERE b.name = ?",
         some(count), "set"),
        ("start in WHERE", "FIND b.name FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = '{}'",
         "SELECT b.name FROM person a JOIN knows k ON k.src = a.id JOIN person b ON b.id = k.dst WHERE a.name = ?",
         some(count), "set"),
        ("2-pattern join", "FIND DISTINCT c.name FROM (a:Person {{name: '{}'}})-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(b)",
         "SELECT DISTINCT c.name FROM person a JOIN knows k1 ON k1.src = a.id JOIN knows k2 ON k2.dst = k1.dst "
         "JOIN person c ON c.id = k2.src WHERE a.name = ?", some(count), "set"),
        ("{1,3} path", "FIND DISTINCT b.name FROM (a:Person {{name: '{}'}})-[:KNOWS]->{{1,3}}(b)",
         reach_sql("person", "knows"), some(count), "set"),
    ]


def reach_sql(nodes, edges):
    """Names within 1 to 3 hops of the named start, the start itself excluded
    (paths never revisit a node, their ends included)."""
    return (f"WITH RECURSIVE s(id) AS (SELECT id FROM {nodes} WHERE name = ?), "
            f"r(id, d) AS (SELECT e.dst, 1 FROM {edges} e JOIN s ON e.src = s.id "
            f"UNION SELECT e.dst, r.d + 1 FROM r JOIN {edges} e ON e.src = r.id WHERE r.d < 3) "
            f"SELECT DISTINCT n.name FROM r JOIN {nodes} n ON n.id = r.id WHERE r.id NOT IN (SELECT id FROM s)")


def reach_back_sql(nodes, edges):
    """Names of the nodes of a section from which the named node is 1 to 3
    hops away, the named node itself excluded."""
    return (f"WITH RECURSIVE s(id) AS (SELECT id FROM {nodes} WHERE name = ?), "
            f"r(id, d) AS (SELECT e.src, 1 FROM {edges} e JOIN s ON e.dst = s.id "
            f"UNION SELECT e.src, r.d + 1 FROM r JOIN {edges} e ON e.dst = r.id WHERE r.d < 3) "
            f"SELECT DISTINCT n.name FROM r JOIN {nodes} n ON n.id = r.id "
            f"WHERE n.section = ? AND r.id NOT IN (SELECT id FROM s)")


def path_total_sql(nodes, edges):
    """Per path of 1 to 3 hops from the named node to libc6 that visits no
    node twice: the sum of the sizes of the nodes each hop reaches."""
    return (f"WITH RECURSIVE p(id, d, total, seen) AS ("
            f"SELECT id, 0, 0, ',' || id || ',' FROM {nodes} WHERE name = ? "
            f"UNION ALL SELECT e.dst, p.d + 1, p.total + t.size, p.seen || e.dst || ',' "
            f"FROM p JOIN {edges} e ON e.src = p.id JOIN {nodes} t ON t.id = e.dst "
            f"WHERE p.d < 3 AND instr(p.seen, ',' || e.dst || ',') = 0 "
            f"AND p.id <> (SELECT id FROM {nodes} WHERE name = 'libc6')) "
            f"SELECT total FROM p WHERE d >= 1 AND id = (SELECT id FROM {nodes} WHERE name = 'libc6')")


def package_classes(loaded, count):
    pg, put_back = loaded
    pkgs = pg.packages
    rng = random.Random(13)
    names = [p[0] for p in pkgs]
    sections = pg.sections

    def some(n):
        return [(rng.choice(names),) for _ in range(n)]

    once = [()]
    # Sections of a few hundred packages at most, "shells" first: a write
    # class measures finding its targets, not writing thousands of them.
    sizes = {}
    for p in pkgs:
        sizes[p[1]] = sizes.get(p[1], 0) + 1
    small = ["shells"] + [s for s in random.Random(78).sample(sections, len(sections)) if s != "shells" and 20 <= sizes[s] <= 300]
    written = [(s,) for s in small[:min(count, 10)]]
    # Sections of a few hundred packages whose dependencies close triangles.
    cycle_sections = [(s,) for s in ("admin", "shells", "net", "editors", "mail") if s in sizes]
    popular = [(n,) for n in ("libc6", "libgcc-s1", "libstdc++6", "zlib1g", "python3", "perl") if n in set(names)]
    return [
        ("index lookup", "FIND n.version FROM (n:Package {{name: '{}'}})",
         "SELECT version FROM package WHERE name = ?", some(10 * count), "set"),
        ("index, section", "FIND n.name FROM (n:Package {{section: '{}'}})",
         "SELECT name FROM package WHERE section = ?", [(rng.choice(sections),) for _ in range(count)], "set"),
        ("LIMIT 1", "FIND n.name FROM (n:Package) LIMIT 1", "SELECT name FROM package LIMIT 1", once * count, "count"),
        ("WHERE, no index", "FIND n.name FROM (n:Package) WHERE n.priority = '{}'",
         "SELECT name FROM package WHERE priority = ?",
         [(p,) for p in ("required", "important", "standard", "optional", "extra")], "set"),
        ("ORDER BY LIMIT", "FIND n.name, n.size FROM (n:Package) ORDER BY n.size DESC, n.name LIMIT 10",
         "SELECT name, size FROM package ORDER BY size DESC, name LIMIT 10", once * 5, "order"),
        ("ORDER BY all", "FIND n.name FROM (n:Package) ORDER BY n.name", "SELECT name FROM package ORDER BY name",
         once * 3, "order"),
        ("count(*)", "FIND count(*) FROM (n:Package)", "SELECT count(*) FROM package", once * 10, "set"),
        ("GROUP BY", "FIND n.section, count(n) AS c, avg(n.size) AS a, max(n.size) AS m FROM (n:Package) "
         "GROUP BY n.section", "SELECT section, count(*), avg(size), max(size) FROM package GROUP BY section",
         once * 3, "set"),
        ("1-hop count", "FIND count(*) FROM (a:Package {{name: '{}'}})-[:DEPENDS]->(b)",
         "SELECT count(*) FROM package a JOIN depends d ON d.src = a.id WHERE a.name = ?", some(10 * count), "set"),
        ("2-hop DISTINCT", "FIND DISTINCT c.name FROM (a:Package {{name: '{}'}})-[:DEPENDS]->(b)-[:DEPENDS]->(c)",
         "SELECT DISTINCT c.name FROM package a JOIN depends d1 ON d1.src = a.id JOIN depends d2 ON d2.src = d1.dst "
         "JOIN package c ON c.id = d2.dst WHERE a.name = ?", some(count), "set"),
        ("1-hop, far end", "FIND a.name FROM (a:Package)-[:DEPENDS]->(b:Package {{name: '{}'}})",
         "SELECT a.name FROM package b JOIN depends d ON d.dst = b.id JOIN package a ON a.id = d.src WHERE b.name = ?",
         popular + some(count), "set"),
        ("start in WHERE", "FIND b.name FROM (a:Package)-[:DEPENDS]->(b:Package) WHERE a.name = '{}'",
         "SELECT b.name FROM package a JOIN depends d ON d.src = a.id JOIN package b ON b.id = d.dst WHERE a.name = ?",
         some(count), "set"),
        ("2-pattern join", "FIND DISTINCT b.name FROM (a:Package {{section: '{}'}})-[:DEPENDS]->(b), "
         "(b:Package {{priority: 'required'}})",
         "SELECT DISTINCT b.name FROM package a JOIN depends d ON d.src = a.id JOIN package b ON b.id = d.dst "
         "WHERE a.section = ? AND b.priority = 'required'", [(rng.choice(sections),) for _ in range(count)], "set"),
        ("{1,3} path", "FIND DISTINCT b.name FROM (a:Package {{name: '{}'}})-[:DEPENDS]->{{1,3}}(b)",
         reach_sql("package", "depends"), some(count), "set"),
        ("GROUP BY 1-hop", "FIND m.name, count(p) AS c FROM (p:Package)-[:MAINTAINED_BY]->(m:Maintainer) "
         "GROUP BY m.name HAVING c >= 500 ORDER BY c DESC, m.name",
         "SELECT m.name, count(*) AS c FROM package p JOIN maintainer m ON m.id = p.maintainer GROUP BY m.name "
         "HAVING c >= 500 ORDER BY c DESC, m.name", once * 3, "order"),
        ("ORDER BY count", "FIND b.name, count(*) AS c FROM (a)-[:DEPENDS]->(b) GROUP BY b.name "
         "ORDER BY c DESC, b.name LIMIT 20",
         "SELECT b.name, count(*) AS c FROM depends d JOIN package b ON b.id = d.dst GROUP BY b.name "
         "ORDER BY c DESC, b.name LIMIT 20", once * 3, "order"),
        # Shapes beyond the ones above, as a new user writes them.
        ("ORDER BY agg", "FIND b.name FROM (a:Package)-[:DEPENDS]->(b:Package) GROUP BY b.name "
         "ORDER BY count(a) DESC, b.name LIMIT 20",
         "SELECT b.name FROM depends d JOIN package b ON b.id = d.dst GROUP BY b.name "
         "ORDER BY count(*) DESC, b.name LIMIT 20", once * 3, "order"),
        ("EXPORT top-k", "FIND b.name, count(a) AS c FROM (a:Package)-[:RECOMMENDS]->(b:Package) GROUP BY b.name "
         "ORDER BY c DESC, b.name LIMIT 50 EXPORT CSV",
         "SELECT b.name, count(*) AS c FROM recommends r JOIN package b ON b.id = r.dst GROUP BY b.name "
         "ORDER BY c DESC, b.name LIMIT 50", once * 3, "order", {"export": "csv"}),
        ("3-pattern cycle", "FIND a.name, b.name, c.name FROM (a:Package {{section: '{}'}})-[:DEPENDS]->(b:Package), "
         "(b)-[:DEPENDS]->(c:Package), (a)-[:DEPENDS]->(c)",
         "SELECT a.name, b.name, c.name FROM package a JOIN depends d1 ON d1.src = a.id "
         "JOIN depends d2 ON d2.src = d1.dst JOIN depends d3 ON d3.src = a.id AND d3.dst = d2.dst "
         "JOIN package b ON b.id = d1.dst JOIN package c ON c.id = d2.dst WHERE a.section = ?",
         cycle_sections, "set"),
        ("{1,3} far end", "FIND DISTINCT a.name FROM (a:Package)-[:DEPENDS]->{{1,3}}(b:Package {{name: '{}'}}) "
         "WHERE a.section = '{}'", reach_back_sql("package", "depends"),
         [(n, s) for n in ("libc6", "zlib1g", "perl", "python3") for s in ("admin", "shells", "net")
          if n in set(names)], "set"),
        ("WHERE algo+prop", "FIND n.name FROM (n:Package) WHERE n.section = '{}' AND degree(n) > 6",
         "SELECT name FROM package p WHERE section = ? AND 2 + (SELECT count(*) FROM depends WHERE src = p.id) "
         "+ (SELECT count(*) FROM depends WHERE dst = p.id) + (SELECT count(*) FROM recommends WHERE src = p.id) "
         "+ (SELECT count(*) FROM recommends WHERE dst = p.id) > 6",
         [(rng.choice(sections),) for _ in range(count)], "set"),
        ("sum,max HAVING", "FIND b.name, sum(a.size) AS s, max(a.size) AS m FROM (a:Package)-[:DEPENDS]->(b:Package) "
         "GROUP BY b.name HAVING s > 100000",
         "SELECT b.name, sum(a.size) AS s, max(a.size) FROM depends d JOIN package a ON a.id = d.src "
         "JOIN package b ON b.id = d.dst GROUP BY b.name HAVING s > 100000", once * 3, "set"),
        ("HAVING unprojected", "FIND n.section, max(n.size) - min(n.size) AS spread, count(n) * 2 AS twice "
         "FROM (n:Package) GROUP BY n.section HAVING count(*) > 500",
         "SELECT section, max(size) - min(size), count(*) * 2 FROM package GROUP BY section "
         "HAVING count(*) > 500", once * 3, "set"),
        ("path program", "FIND path.result FROM (a:Package {{name: '{}'}})-[:DEPENDS]->{{1,3}}(b:Package "
         "{{name: 'libc6'}}) INIT 'total = 0' GATHER 'total = total + target.size' RETURN 'total'",
         path_total_sql("package", "depends"), some(count), "set"),
        ("2-hop JSON lines", "FIND DISTINCT c.name FROM (a:Package {{name: '{}'}})-[:DEPENDS]->(b)-[:DEPENDS]->(c) "
         "EXPORT JSON WITH jsonl = true",
         "SELECT DISTINCT c.name FROM package a JOIN depends d1 ON d1.src = a.id JOIN depends d2 ON d2.src = d1.dst "
         "JOIN package c ON c.id = d2.dst WHERE a.name = ?", some(count), "set", {"export": "jsonl"}),
        ("UPDATE 1-hop", "UPDATE (p:Package)-[:IN_SECTION]->(s:Section {{name: '{}'}}) SET p.tag = 'shell@PASS@'",
         "UPDATE package SET tag = 'shell@PASS@' WHERE section = ?", written, "set",
         {"history": ["UPDATE package_history SET valid_to = @T@ WHERE valid_to IS NULL "
                      "AND id IN (SELECT id FROM package WHERE section = ?)",
                      "UPDATE package SET tag = 'shell@PASS@' WHERE section = ?",
                      "INSERT INTO package_history SELECT *, @T@, NULL FROM package WHERE section = ?"]}),
        ("UPDATE edges", "UPDATE (a)-[r:DEPENDS]->(b {{name: '{}'}}) SET r.weight = @PASS@ WHERE a.section = '{}'",
         "UPDATE depends SET weight = @PASS@ WHERE dst IN (SELECT id FROM package WHERE name = ?) "
         "AND src IN (SELECT id FROM package WHERE section = ?)",
         [(n, s) for n in ("libc6", "zlib1g", "perl") for s in ("shells", "admin", "utils", "net") if n in set(names)],
         "set",
         {"history": ["UPDATE depends_history SET valid_to = @T@ WHERE valid_to IS NULL AND e IN (SELECT rowid FROM "
                      "depends WHERE dst IN (SELECT id FROM package WHERE name = ?) "
                      "AND src IN (SELECT id FROM package WHERE section = ?))",
                      "UPDATE depends SET weight = @PASS@ WHERE dst IN (SELECT id FROM package WHERE name = ?) "
                      "AND src IN (SELECT id FROM package WHERE section = ?)",
                      "INSERT INTO depends_history SELECT rowid, src, dst, weight, @T@, NULL FROM depends "
                      "WHERE dst IN (SELECT id FROM package WHERE name = ?) "
                      "AND src IN (SELECT id FROM package WHERE section = ?)"]}),
        ("DELETE 1-hop", "DELETE (a:Package)-[r:RECOMMENDS]->(b:Package) WHERE a.section = '{}'",
         "DELETE FROM recommends WHERE src IN (SELECT id FROM package WHERE section = ?)",
         [("games",)] + written[1:], "set",
         {"put_back": put_back,
          "history": ["UPDATE recommends_history SET valid_to = @T@ WHERE valid_to IS NULL AND e IN (SELECT rowid "
                      "FROM recommends WHERE src IN (SELECT id FROM package WHERE section = ?))",
                      "DELETE FROM recommends WHERE src IN (SELECT id FROM package WHERE section = ?)"]}),
    ]


# ---------------------------------------------------------------- timing

def same(kind, ours, lite):
    if kind == "count":
        return len(ours) == len(lite)
    if kind == "set":
        return sorted(ours, key=repr) == sorted(lite, key=repr)
    return ours == lite


def history_rows(hist, statements, n, args):
    """One write with its history, in one transaction: the rows that its
    second statement (the write itself) changed."""
    t = history_clock()
    hist.execute("BEGIN")
    counts = [hist.execute(sql.replace("@PASS@", str(n)).replace("@T@", str(t)), args).rowcount
              for sql in statements]
    hist.execute("COMMIT")
    return [(counts[1],)]


def run_class(g, dbs, cls, runs, budget):
    db, hist = dbs if isinstance(dbs, tuple) else (dbs, None)
    name, template, sql, values, kind = cls[:5]
    extra = cls[5] if len(cls) > 5 else {}
    # A write class writes a value new to each pass ("@PASS@" is the pass's
    # number), so that no pass rewrites what the one before left: SQLite
    # skips rows rewritten with the bytes they hold, which would time a
    # different write than ours.
    passes = iter(range(1, 2 + runs))
    pass_of = lambda text, n: text.replace("@PASS@", str(n))
    # A class that deletes puts back what it deleted (by its first value)
    # after each pass, outside the timing.
    put_back = extra.get("put_back")
    history = extra.get("history") if hist is not None else None
    # An EXPORT class: SQLite's rows are written out in the same format, and
    # both texts are read back as rows to be compared.
    form = extra.get("export")
    lite = (lambda v, n: lite_text(db, pass_of(sql, n), v, form)) if form else \
        (lambda v, n: lite_rows(db, pass_of(sql, n), v))
    queries = [(template.format(*v), v) for v in values]
    # The first statement decides how many fit in the budget.
    _, first = timed(lambda: ours_rows(g, pass_of(queries[0][0], 0)))
    if put_back:
        put_back("ours", [queries[0][1][0]])
    keep = max(1, min(len(queries), int(budget / max(first, 1e-6))))
    queries = queries[:keep]
    mismatch = None
    ours_t, lite_t, hist_t = [], [], []

    def per_statement(answer, times):
        """Answers every statement; appends the seconds per statement to `times`."""
        out, t = timed(lambda: [answer(q, v) for q, v in queries])
        times.append(t / len(queries))
        return out

    for _ in range(runs):
        n = next(passes)
        answers = per_statement(lambda q, _: ours_rows(g, pass_of(q, n)), ours_t)
        peer = per_statement(lambda _, v: lite(v, n), lite_t)
        if form:
            answers = [text_rows(a, form) for a in answers]
            peer = [text_rows(b, form) for b in peer]
        kept = per_statement(lambda _, v: history_rows(hist, history, n, v), hist_t) if history else peer
        if put_back:
            put_back("ours", [v[0] for _, v in queries])
            put_back("sqlite", [v[0] for _, v in queries])
            if history:
                put_back("history", [v[0] for _, v in queries])
        for (q, _), a, b, c in zip(queries, answers, peer, kept):
            if mismatch is None and not same(kind, a, b):
                mismatch = f"{q}: ours {len(a)} rows {a[:3]}, SQLite {len(b)} rows {b[:3]}"
            if mismatch is None and not same(kind, a, c):
                mismatch = f"{q}: ours {len(a)} rows {a[:3]}, SQLite with history {len(c)} rows {c[:3]}"
    return (name, len(queries), statistics.median(ours_t), statistics.median(lite_t),
            statistics.median(hist_t) if hist_t else None, mismatch)


def fmt_s(t):
    return f"{t * 1e6:9.1f} µs" if t < 1e-3 else (f"{t * 1e3:9.2f} ms" if t < 1 else f"{t:9.3f} s ")


def report(title, g, db, classes, runs, budget, only_classes=None):
    if only_classes:
        classes = [c for c in classes if c[0] in only_classes]
    print(f"\n{title}")
    print(f"  {'class':<17}{'stmts':>6}  {'ZudizID/stmt':>13}  {'SQLite/stmt':>13}  {'ratio':>8}"
          f"  {'+history/stmt':>13}  {'ratio':>8}")
    mismatches = []
    for cls in classes:
        name, n, ours, lite, hist, mismatch = run_class(g, db, cls, runs, budget)
        kept = f"  {fmt_s(hist):>13}  {ours / hist:7.2f}×" if hist is not None else ""
        print(f"  {name:<17}{n:>6}  {fmt_s(ours):>13}  {fmt_s(lite):>13}  {ours / lite:7.2f}×{kept}"
              f"{'  MISMATCH' if mismatch else ''}", flush=True)
        if mismatch:
            mismatches.append(f"{name}: {mismatch}")
    for m in mismatches:
        print(f"  MISMATCH {m}")
    return not mismatches


def reopened(g, path):
    """The graph at `path` closed and opened again; prints the open's time."""
    g.close()
    g, t = timed(lambda: zudizid.Graph.open(path))
    print(f"(reopened in {t:.2f} s)")
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0, help="of the seeded graph's 1M nodes and 5M edges")
    ap.add_argument("--packages", help="a Packages file (.lz4 or plain); default: apt's on this machine")
    ap.add_argument("--only", choices=["seeded", "packages"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--count", type=int, default=100, help="statements per class at most (lookups: 10×)")
    ap.add_argument("--budget", type=float, default=20.0, help="seconds of ours per class and run, about")
    ap.add_argument("--classes", help="class names to run, separated by ; (default: all)")
    ap.add_argument("--reopen", action="store_true", help="close and open each graph again before its statements")
    a = ap.parse_args()
    only_classes = set(a.classes.split(";")) if a.classes else None
    print(f"load before: {os.getloadavg()[0]:.2f}")
    ok = True
    tmp = tempfile.mkdtemp(prefix="zql_vs_sqlite_")
    try:
        if a.only in (None, "seeded"):
            (g, db, title, names), t = timed(lambda: seeded(a.scale, tmp))
            if a.reopen:
                g = reopened(g, os.path.join(tmp, "seeded"))
            ok &= report(f"{title} (loaded in {t:.1f} s)", g, db, seeded_classes(names, a.count), a.runs, a.budget,
                     only_classes)
            g.close()
            db.close()
        if a.only in (None, "packages"):
            loaded, t = timed(lambda: packages(a.packages, tmp))
            if loaded is None:
                print("\npackages: no Packages index on this machine (--packages PATH)")
            else:
                g, db, title, graph = loaded
                if a.reopen:
                    g = reopened(g, os.path.join(tmp, "packages"))
                ok &= report(f"{title} (loaded in {t:.1f} s)", g, db, package_classes(graph, a.count), a.runs,
                             a.budget, only_classes)
                g.close()
                for d in db:
                    d.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"\nload after: {os.getloadavg()[0]:.2f}")
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
