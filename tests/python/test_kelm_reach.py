"""Storage alone holds the Kelm handle and the key layout: the graph handle's
header and the commit pipeline's headers above storage reach no kv/ header,
not even transitively (one preprocessor run per header)."""
import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HEADERS = [
    "graph/graph.h",
    "commit/active_transactions.h",
    "commit/applier_queue.h",
    "commit/commit_group.h",
    "commit/commit_writes.h",
    "commit/in_memory_undo.h",
    "commit/write_op.h",
    "storage/db_error.h",
    "storage/prepared_node_puts.h",
]


def kv_headers_reached(header):
    """The kv/ headers `header` includes, transitively, by g++ -M."""
    out = subprocess.run(
        ["g++", "-std=gnu++23", "-I" + os.path.join(REPO, "src"), "-I" + REPO, "-M", "-x", "c++", "-"],
        input=f'#include "{header}"\n', capture_output=True, text=True, check=True).stdout
    kv = os.path.join(REPO, "kv") + os.sep
    deps = out.replace("\\\n", " ").split()
    return sorted({os.path.relpath(d, REPO) for d in deps if os.path.normpath(d).startswith(kv)})


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("header", HEADERS)
def test_header_reaches_no_kelm_header(header):
    reached = kv_headers_reached(header)
    assert reached == [], f"{header} reaches Kelm through: {', '.join(reached)}"


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_the_measure_sees_kelm_where_it_is():
    assert "kv/kelm.h" in kv_headers_reached("storage/storage.h")


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_kelm_face_reaches_only_the_face():
    # A change of the engine's inside (leaf layout, page cache, log) must not
    # reach the files of src/, which include kv/kelm.h alone.
    inside = [h for h in kv_headers_reached("kv/kelm.h")
              if h not in ("kv/kelm.h", "kv/ivec.h", "kv/error.h") and not h.startswith("kv/public/")]
    assert inside == [], f"kv/kelm.h reaches the engine's inside: {', '.join(inside)}"
