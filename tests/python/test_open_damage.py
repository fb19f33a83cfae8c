"""Opening a database whose files were damaged: the open either finds every
record and index as they were, or fails with an error that names the
damaged file; it never reports damage as a bug of its own and never opens
with fewer indexes than were made."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import zudizid
from crash_checks import check_answers_as_scan

G = zudizid.Graph
NAMES = [f"p{i}" for i in range(300)]
INDEXES = [("Doc_text", "Doc", "text", "FullText"), ("Person_name", "Person", "name", "Hash")]


def make_db(path):
    with G.open(path) as g:
        g.create_index("Person", "name")
        g.create_index("Doc", "text", "fulltext")
        loader = g.bulk_loader(100)
        for name in NAMES:
            loader.add_node("Person", {"name": name, "pad": "x" * 200})
        loader.add_node("Doc", {"text": "big cat"})
        # Big enough for a blob file of its own.
        loader.add_node("Blob", {"data": "y" * 300_000})
        loader.finish()


# The same database as a killed writer leaves it: no snapshot, and the last
# commits only in the log.
KILLED = textwrap.dedent(
    """
    import os, signal, sys, zudizid
    names = [f"p{i}" for i in range(300)]
    g = zudizid.Graph.open(sys.argv[1])
    g.create_index("Person", "name")
    g.create_index("Doc", "text", "fulltext")
    loader = g.bulk_loader(100)
    for name in names[:280]:
        loader.add_node("Person", {"name": name, "pad": "x" * 200})
    loader.add_node("Doc", {"text": "big cat"})
    loader.add_node("Blob", {"data": "y" * 300_000})
    loader.finish()
    for name in names[280:]:
        tx = g.begin_transaction()
        tx.add_node("Person", {"name": name, "pad": "x" * 200})
        tx.commit()
    os.kill(os.getpid(), signal.SIGKILL)
    """
)


def make_killed_db(path):
    done = subprocess.run([sys.executable, "-c", KILLED, path], capture_output=True, text=True)
    assert done.returncode == -signal.SIGKILL, done.stderr


def check_intact(path):
    with G.open(path) as g:
        assert sorted(g.list_indexes()) == INDEXES
        rows = g.execute_zql("FIND n.name FROM (n:Person)")
        assert sorted(r["n.name"] for r in rows) == sorted(NAMES)
        assert [len(r["n.data"]) for r in g.execute_zql("FIND n.data FROM (n:Blob)")] == [300_000]
        # The index answers as the scan above does.
        for name in (NAMES[0], NAMES[-1]):
            rows = g.execute_zql(f"FIND n.name FROM (n:Person) WHERE n.name = '{name}'")
            assert [r["n.name"] for r in rows] == [name]
        check_answers_as_scan(g)


def cut_in_half(file):
    with open(file, "r+b") as f:
        f.truncate(os.path.getsize(file) // 2)


def zero(file):
    size = os.path.getsize(file)
    with open(file, "r+b") as f:
        f.write(b"\0" * size)


def damage_trailer(file):
    with open(file, "r+b") as f:
        f.seek(-12, os.SEEK_END)
        f.write(b"X")


def flip_header(file):
    with open(file, "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 0x40]))


def store_files(path):
    names = [n for n in os.listdir(path) if n in ("db", "conf", "db.synced") or n.startswith("snap.")]
    return sorted(names + [os.path.join("blobs", n) for n in os.listdir(os.path.join(path, "blobs"))])


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pristine") / "db")
    make_db(path)
    check_intact(path)
    return path


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("killed") / "db")
    make_killed_db(path)
    shutil.copytree(path, path + ".check")
    check_intact(path + ".check")
    return path


@pytest.fixture
def copy(pristine, tmp_path):
    path = str(tmp_path / "db")
    shutil.copytree(pristine, path)
    return path


def open_outcome(path, damaged):
    """'intact' or the error's text; the error must report damage by the
    file's name."""
    try:
        check_intact(path)
        return "intact"
    except RuntimeError as e:
        text = str(e)
        assert "PLEASE REPORT" not in text, text
        assert damaged in text and "damaged" in text, text
        return text


def cut_to_page(file):
    with open(file, "r+b") as f:
        f.truncate(os.path.getsize(file) // 2 // 4096 * 4096)


def cut_to_zero(file):
    with open(file, "r+b") as f:
        f.truncate(0)


def zero_range(file):
    size = os.path.getsize(file)
    with open(file, "r+b") as f:
        f.seek(size // 4)
        f.write(b"\0" * max(size // 4, 1))


def zero_first_page(file):
    with open(file, "r+b") as f:
        f.write(b"\0" * min(os.path.getsize(file), 4096))


HARMS = [cut_in_half, cut_to_page, cut_to_zero, zero, zero_range, zero_first_page, os.remove]
HARMS_AFTER_KILL = [cut_in_half, cut_to_page, zero_range, os.remove]


# A closed store's snapshot says how long its log was and where every page
# lies; the open reads those places and checks each message and blob against
# its checksum, so damage to the log or to a blob is found and named. The
# snapshot and the settings file only speed the open up or repeat the
# defaults: without them the open reads the log from its start, intact.
# A killed writer's store has no snapshot, but the end of the bulk load
# recorded how far its log was synced ("db.synced"): a log found shorter, or
# unreadable where it was synced, is damage, as is a blob that the newest
# message of its page needs. A blob of a replaced version that the kill left
# behind is needed by nothing: harming it may leave every write intact.
@pytest.mark.parametrize("state, harm", [("closed", h) for h in HARMS] + [("killed", h) for h in HARMS_AFTER_KILL],
                         ids=lambda v: getattr(v, "__name__", v))
def test_damaged_store_files_are_reported_as_damage(pristine, killed, copy, state, harm):
    source = pristine if state == "closed" else killed
    names = store_files(source)
    assert "db" in names and "db.synced" in names and any(n.startswith("blobs") for n in names)
    assert any(n.startswith("snap.") for n in names) == (state == "closed")
    blobs_reported = 0
    for name in names:
        shutil.rmtree(copy)
        shutil.copytree(source, copy)
        file = os.path.join(copy, name)
        harm(file)
        outcome = open_outcome(copy, file)
        if name == "db" or (name.startswith("blobs") and state == "closed"):
            assert outcome != "intact", (name, harm.__name__)
        blobs_reported += name.startswith("blobs") and outcome != "intact"
    # The blob holding the large value is needed, killed or not.
    assert blobs_reported >= 1


@pytest.mark.parametrize("state", ["closed", "killed"])
def test_a_damaged_log_header_fails_the_open_naming_the_log(pristine, killed, copy, state):
    shutil.rmtree(copy)
    shutil.copytree(pristine if state == "closed" else killed, copy)
    file = os.path.join(copy, "zovov.wal")
    flip_header(file)
    with pytest.raises(RuntimeError) as err:
        G.open(copy)
    assert file in str(err.value) and "damaged" in str(err.value)


@pytest.mark.parametrize("harm", [zero, os.remove, damage_trailer, cut_in_half])
def test_damaged_index_list_fails_the_open_naming_it(copy, harm):
    file = os.path.join(copy, "indexes", "metadata.bin")
    harm(file)
    with pytest.raises(RuntimeError) as err:
        G.open(copy)
    assert file in str(err.value)


# Hash and B-tree indexes keep nothing on disk but their entries in the list:
# the store's trace of them is what tells a lost list from no indexes.
VALUE_INDEXES = [("Person_age", "Person", "age", "BTree"), ("Person_name", "Person", "name", "Hash")]


def make_value_index_db(path):
    with G.open(path) as g:
        g.create_index("Person", "name")
        g.create_index("Person", "age", "btree")
        g.create_index("Person", "nick")
        tx = g.begin_transaction()
        for i, name in enumerate(NAMES[:20]):
            tx.add_node("Person", {"name": name, "age": i, "nick": name})
        tx.commit()
        g.drop_index("Person_nick")


def empty_list(file):
    # An empty list in the layout from before the checksum trailer.
    with open(file, "wb") as f:
        f.write(b"\0" * 8)


def list_of_another_db(file):
    # A whole, valid list that lacks the B-tree index (as an older copy of
    # the file put back would).
    other = os.path.join(os.path.dirname(os.path.dirname(file)), "other")
    with G.open(other) as g:
        g.create_index("Person", "name")
    shutil.copy(os.path.join(other, "indexes", "metadata.bin"), file)


@pytest.mark.parametrize("harm", [zero, os.remove, cut_in_half, empty_list, list_of_another_db])
def test_lost_list_of_value_indexes_fails_the_open_naming_it(tmp_path, harm):
    path = str(tmp_path / "db")
    make_value_index_db(path)
    with G.open(path) as g:
        assert sorted(g.list_indexes()) == VALUE_INDEXES
    file = os.path.join(path, "indexes", "metadata.bin")
    harm(file)
    with pytest.raises(RuntimeError) as err:
        G.open(path)
    assert file in str(err.value) and ("damaged" in str(err.value) or "missing" in str(err.value))


def test_list_without_the_dropped_indexes_opens(tmp_path):
    """A drop takes the index out of the trace before the list: a database
    whose indexes were all dropped opens without its list, as one that never
    had an index does."""
    path = str(tmp_path / "db")
    make_value_index_db(path)
    with G.open(path) as g:
        g.drop_index("Person_name")
        g.drop_index("Person_age")
    os.remove(os.path.join(path, "indexes", "metadata.bin"))
    with G.open(path) as g:
        assert g.list_indexes() == []
        assert len(g.execute_zql("FIND n.name FROM (n:Person)")) == 20


def segment_files(path):
    folder = os.path.join(path, "indexes", "fulltext_Doc_text")
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if not n.startswith(".") and n not in ("meta.json", "zudizid_format"))


@pytest.mark.parametrize("harm", [cut_in_half, zero, os.remove])
def test_damaged_full_text_files_are_refilled_from_the_records(pristine, copy, harm):
    """The full-text index is derived from the records: an open that finds
    its files damaged refills it, and it answers as a scan does."""
    files = segment_files(pristine)
    assert files
    for file in files:
        shutil.rmtree(copy)
        shutil.copytree(pristine, copy)
        harm(os.path.join(copy, os.path.relpath(file, pristine)))
        try:
            with G.open(copy) as g:
                assert sorted(g.list_indexes()) == INDEXES
                hits = {h["node_id"] for h in g.search_hybrid(text="cat", k=10)}
                assert hits == {r["n.id"] for r in g.execute_zql("FIND n.id FROM (n:Doc)")}, file
        except RuntimeError as e:
            # Damage found where the index is read, not at the open: named.
            assert file.split("/")[-1] in str(e) and "damaged" in str(e), (file, str(e))
