"""scripts/check-layers on a small tree: src/ reaches each engine through its
public header only, nothing outside kv/ but Kelm's own tests reaches
Kelm's inside, and nothing of src/ outside storage decodes a stored record
or reads a stored value's bytes."""
import os
import shutil
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LAYERS = """# Layers

```layers
common:
kv:       common
fulltext: common
hnsw:     common
storage:  kv
index:    storage fulltext
graph:    index hnsw
query/planner:  graph
query/executor: query/planner
```
"""

HEADERS = [
    "kv/kelm.h", "kv/tree/tree.h", "kv/io_pool/io_pool.h",
    "kv/ivec.h", "kv/error.h", "kv/public/tree.h", "kv/public/db.h", "kv/tree/node.h",
    "kv/pagecache/page_cache.h",
    "fulltext/fendral.h", "fulltext/index/index.h",
    "hnsw/vantor.h", "hnsw/hnsw/hnsw.h",
    "src/storage/storage_keys.h",
    "common/msgpack.h", "src/storage/msgpack_fields.h", "src/storage/record_view.h",
    "src/storage/adjacency_pieces.h",
    "src/query/planner/plan.h", "src/query/planner/plan_stats.h", "src/query/planner/planner.h",
    "src/query/planner/pattern_seed.h",
]


def run_on(tmp_path, includer, included, body=""):
    """Runs a copy of the script on a tree where `includer` includes `included`
    and then holds `body`."""
    os.makedirs(tmp_path / "scripts")
    shutil.copy(os.path.join(REPO, "scripts", "check-layers"), tmp_path / "scripts" / "check-layers")
    (tmp_path / "ARCHITECTURE.md").write_text(LAYERS)
    for h in HEADERS:
        os.makedirs((tmp_path / h).parent, exist_ok=True)
        (tmp_path / h).write_text("#pragma once\n")
    os.makedirs((tmp_path / includer).parent, exist_ok=True)
    (tmp_path / includer).write_text(f'#include <vector>\n#include "{included}"\n{body}')
    return subprocess.run([sys.executable, str(tmp_path / "scripts" / "check-layers")],
                          capture_output=True, text=True)


@pytest.mark.parametrize("includer,included,error", [
    ("src/graph/a.cc", "kv/kelm.h", None),
    ("src/graph/a.cc", "fulltext/fendral.h", None),
    ("src/graph/a.h", "hnsw/vantor.h", None),
    ("src/graph/a.cc", "kv/tree/tree.h", "src/graph/a.cc:2: src/ may include only kv/kelm.h of kv, not kv/tree/tree.h"),
    ("src/index/a.h", "fulltext/index/index.h",
     "src/index/a.h:2: src/ may include only fulltext/fendral.h of fulltext, not fulltext/index/index.h"),
    ("src/graph/a.cc", "hnsw/hnsw/hnsw.h",
     "src/graph/a.cc:2: src/ may include only hnsw/vantor.h of hnsw, not hnsw/hnsw/hnsw.h"),
    # Kelm's IO pool is the engine's own; data-parallel work uses common/parallel.h.
    ("src/storage/a.cc", "kv/io_pool/io_pool.h",
     "src/storage/a.cc:2: src/ may include only kv/kelm.h of kv, not kv/io_pool/io_pool.h"),
    # The key layout is storage's.
    ("src/storage/a.cc", "storage/storage_keys.h", None),
    ("src/graph/a.cc", "storage/storage_keys.h",
     "src/graph/a.cc:2: only files of src/storage/ may include src/storage/storage_keys.h"),
    # So are the bytes of the adjacency pieces.
    ("src/storage/a.cc", "storage/adjacency_pieces.h", None),
    ("src/graph/a.cc", "storage/adjacency_pieces.h",
     "src/graph/a.cc:2: only files of src/storage/ may include src/storage/adjacency_pieces.h"),
    # An engine includes its own headers freely.
    ("kv/db.h", "kv/tree/tree.h", None),
    ("hnsw/instances.cc", "hnsw/hnsw/hnsw.h", None),
])
def test_src_sees_each_engine_through_one_header(tmp_path, includer, included, error):
    r = run_on(tmp_path, includer, included)
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1
        assert error in r.stdout.splitlines()


PLANS = ("the executor runs plans: of src/query/planner/ it may include only src/query/planner/plan.h and "
         "src/query/planner/plan_stats.h, not ")


@pytest.mark.parametrize("includer,included,error", [
    # The executor reads the plan and the statistics it was made from ...
    ("src/query/executor/a.cc", "query/planner/plan.h", None),
    ("src/query/executor/paths/a.h", "query/planner/plan_stats.h", None),
    # ... but plans nothing: the planner's entry and internals are not its.
    ("src/query/executor/a.cc", "query/planner/planner.h",
     "src/query/executor/a.cc:2: " + PLANS + "src/query/planner/planner.h"),
    ("src/query/executor/paths/a.cc", "query/planner/pattern_seed.h",
     "src/query/executor/paths/a.cc:2: " + PLANS + "src/query/planner/pattern_seed.h"),
    # The planner itself, and whoever the table lets, include them freely.
    ("src/query/planner/a.cc", "query/planner/pattern_seed.h", None),
])
def test_executor_includes_only_the_plan_types(tmp_path, includer, included, error):
    r = run_on(tmp_path, includer, included)
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1
        assert error in r.stdout.splitlines()


def test_table_still_applies_to_public_headers(tmp_path):
    # storage may use kv only: a public face does not lift the layers.
    r = run_on(tmp_path, "src/storage/a.cc", "fulltext/fendral.h")
    assert r.returncode == 1
    assert "src/storage/a.cc:2: storage may not include fulltext/fendral.h (fulltext)" in r.stdout.splitlines()


INSIDE = "outside kv/ only Kelm's public face (kv/kelm.h) may be included, not "
FACE = "Kelm's public face may not include "


@pytest.mark.parametrize("includer,included,error", [
    # Tests, benchmarks and examples use Kelm through its face ...
    ("tests/core/a_test.cc", "kv/kelm.h", None),
    ("bench/kv/a.cc", "kv/public/tree.h", None),
    ("tests/core/a_test.cc", "kv/tree/tree.h", "tests/core/a_test.cc:2: " + INSIDE + "kv/tree/tree.h"),
    ("bench/kv/a.cc", "kv/pagecache/page_cache.h", "bench/kv/a.cc:2: " + INSIDE + "kv/pagecache/page_cache.h"),
    ("examples/a.cc", "kv/tree/node.h", "examples/a.cc:2: " + INSIDE + "kv/tree/node.h"),
    ("fulltext/a.cc", "kv/tree/node.h", "fulltext/a.cc:2: " + INSIDE + "kv/tree/node.h"),
    # ... except the engine's own tests and the doubles of its inner seams.
    ("tests/kv/a_test.cc", "kv/tree/node.h", None),
    ("tests/support/a.cc", "kv/pagecache/page_cache.h", None),
    # src/ keeps to the one header, even of the face.
    ("src/storage/a.cc", "kv/public/tree.h",
     "src/storage/a.cc:2: src/ may include only kv/kelm.h of kv, not kv/public/tree.h"),
    # The face includes only the face.
    ("kv/public/db.h", "kv/public/tree.h", None),
    ("kv/kelm.h", "kv/ivec.h", None),
    ("kv/public/tree.h", "kv/tree/node.h",
     "kv/public/tree.h:2: " + FACE + "kv/tree/node.h, a header of the engine's inside"),
    ("kv/kelm.h", "kv/tree/tree.h", "kv/kelm.h:2: " + FACE + "kv/tree/tree.h, a header of the engine's inside"),
    ("kv/error.h", "kv/pagecache/page_cache.h",
     "kv/error.h:2: " + FACE + "kv/pagecache/page_cache.h, a header of the engine's inside"),
    # The inside includes the face and itself.
    ("kv/tree/tree.h", "kv/public/tree.h", None),
])
def test_kelm_is_used_through_its_face(tmp_path, includer, included, error):
    r = run_on(tmp_path, includer, included)
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1
        assert error in r.stdout.splitlines()


PRIVATE = "only files of src/storage/ may "


@pytest.mark.parametrize("includer,included,body,error", [
    # Above storage, records are read through storage's views ...
    ("src/graph/a.cc", "storage/record_view.h", "auto node = record.node();\n", None),
    # ... not with the codec, included directly ...
    ("src/graph/a.cc", "common/msgpack.h", "", "src/graph/a.cc:2: " + PRIVATE + "include common/msgpack.h"),
    ("src/index/a.h", "storage/msgpack_fields.h", "",
     "src/index/a.h:2: " + PRIVATE + "include src/storage/msgpack_fields.h"),
    # ... or reached through a storage header and named.
    ("src/graph/a.cc", "storage/record_view.h", "void f() {\n  common::msgpack::Reader reader(bytes);\n}\n",
     "src/graph/a.cc:4: " + PRIVATE + "use msgpack::"),
    # A comment may name it; storage, common, the engines and tests use it freely.
    ("src/graph/a.cc", "storage/record_view.h", "// walked as msgpack::Reader walks it\n", None),
    ("src/storage/a.cc", "common/msgpack.h", "common::msgpack::Reader reader(bytes);\n", None),
    ("common/a.cc", "common/msgpack.h", "common::msgpack::Reader reader(bytes);\n", None),
    ("tests/core/a_test.cc", "common/msgpack.h", "common::msgpack::Reader reader(bytes);\n", None),
])
def test_only_storage_decodes_records(tmp_path, includer, included, body, error):
    r = run_on(tmp_path, includer, included, body)
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1
        assert error in r.stdout.splitlines()


STORED = "only files of src/storage/ may use "


@pytest.mark.parametrize("includer,body,error", [
    # Above storage, stored values come from storage's typed readers ...
    ("src/graph/a.cc", "auto e = storage::node_embedding(st, id, m);\nauto n = record.node();\n", None),
    # ... not from a decoder of their bytes ...
    ("src/graph/a.cc", "auto e = Embedding::from_msgpack(entry.record);\n", "src/graph/a.cc:3: " + STORED + "from_msgpack"),
    ("src/index/a.cc", "x();\nauto mark = storage::decode_lists_mark(bytes);\n",
     "src/index/a.cc:4: " + STORED + "decode_lists_mark"),
    ("src/graph/a.cc", "auto n = storage::node_record(bytes);\n",
     "src/graph/a.cc:3: " + STORED + "node_record"),
    # ... nor from a read that hands out the raw bytes.
    ("src/index/a.h", "DbResult<std::optional<storage::StoredValue>> f();\n",
     "src/index/a.h:3: " + STORED + "StoredValue"),
    ("src/graph/a.cc", "auto v = storage::read_edge_tally(st);\n", "src/graph/a.cc:3: " + STORED + "read_edge_tally"),
    # Whole names only; a comment may name one; storage and tests use them.
    ("src/graph/a.cc", "auto n = record.node_record_count();\nint stored_value = 0;\n", None),
    ("src/graph/a.cc", "// read as Embedding::from_msgpack reads it\n", None),
    ("src/storage/a.cc", "auto e = Embedding::from_msgpack(bytes);\n", None),
    ("tests/core/a_test.cc", "auto e = Embedding::from_msgpack(bytes);\n", None),
])
def test_only_storage_reads_stored_bytes(tmp_path, includer, body, error):
    r = run_on(tmp_path, includer, "storage/record_view.h", body)
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1
        assert error in r.stdout.splitlines()
