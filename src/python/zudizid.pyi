"""Type stubs for the extension module `zudizid`: an embedded, transactional property-graph database."""
import os
from types import TracebackType
from typing import Any, Iterator, Literal, Mapping, Optional, Sequence

__all__: list[str]
__version__: str

# `Value` and `LoaderValue` exist for type checkers only: import them under
# `if typing.TYPE_CHECKING:`.
# Property maps are typed as Mapping so that a dict[str, str] passes where
# values of several kinds are allowed; the module itself wants a dict.
# A property value as the write methods take it. A list of ints 0..255 is
# stored as bytes, like bytes and bytearray; a float must be finite in a
# transaction. Lists of other items and dicts are refused.
Value = None | bool | int | float | str | bytes | bytearray | list[int]
# A property value as the bulk loader takes it: no bytes at all.
LoaderValue = None | bool | int | float | str

class Graph:
    """An open database: a directory on disk or a database in memory."""

    @staticmethod
    def open(path: str | os.PathLike[str]) -> Graph:
        """Open (or create) the database stored in directory `path`."""
    @staticmethod
    def open_with_profile(path: str | os.PathLike[str], profile: str = "default") -> Graph:
        """Open a database with a runtime profile: "default", "mobile" or "server"."""
    @staticmethod
    def open_with_options(path: str | os.PathLike[str], engine: str = "kelm", profile: str = "default") -> Graph:
        """Open a database with an explicit storage engine ("kelm") and runtime profile."""
    @staticmethod
    def in_memory() -> Graph:
        """Create a database that lives in memory only and is gone when closed."""
    @staticmethod
    def in_memory_with_profile(profile: str = "default") -> Graph:
        """Create an in-memory database with a runtime profile."""
    @staticmethod
    def in_memory_with_options(engine: str = "kelm", profile: str = "default") -> Graph:
        """Create an in-memory database with an explicit storage engine and runtime profile."""
    def close(self) -> None:
        """Close the database; later calls on this object raise."""
    def __enter__(self) -> Graph:
        """Return the graph itself for a `with` block."""
    def __exit__(self, _exc_type: Optional[type[BaseException]], _exc_value: Optional[BaseException],
                 _traceback: Optional[TracebackType]) -> bool:
        """Close the graph at the end of a `with` block; never swallows the exception."""
    def begin_transaction(self, isolation: Optional[str] = None) -> Transaction:
        """Begin a transaction; isolation is "read_uncommitted", "read_committed", "repeatable_read" or "serializable"."""
    def bulk_loader(self, batch_size: int) -> BulkLoader:
        """Return a loader that writes nodes and edges in batches of `batch_size`, bypassing the log."""
    def node_count(self) -> int:
        """Number of live nodes."""
    def get_label_count(self, label: str) -> int:
        """Number of nodes with this label."""
    def get_edge_type_count(self, edge_type: str) -> int:
        """Number of edges of this type."""
    def get_stats(self) -> dict[str, str]:
        """Planner statistics as text: "total_nodes", "total_edges" and "avg_degree" (two decimals)."""
    def upsert(self, label: str, key: str, props: Mapping[str, Value], vector: Optional[Sequence[float]] = None,
               model: Optional[str] = None, links: Optional[list[dict[str, Any]]] = None) -> tuple[str, str]:
        """Write the desired state of the node keyed by (label, key); returns (outcome, node id)."""
    def upsert_many(self, requests: list[dict[str, Any]]) -> list[tuple[str, str]]:
        """Upsert many nodes, each request a dict with the arguments of `upsert`."""
    def delete(self, label: str, key: str, value: Value) -> Optional[str]:
        """Delete the node keyed by (label, key, value) with its edges; return its id, or None when absent."""
    def add_node_embedding(self, node_id: str, vector: Sequence[float], model: str) -> None:
        """Store a vector for a node under a model name."""
    def add_edge_embedding(self, edge_id: str, vector: Sequence[float], model: str) -> None:
        """Store a vector for an edge under a model name."""
    def get_node_embedding(self, node_id: str, model: str) -> list[float]:
        """Return the vector stored for a node under a model name."""
    def add_path_reference_embedding(self, name: str, node_model: str, edge_model: str,
                                     vector: Sequence[float]) -> None:
        """Store a named reference vector for the path-embedding functions of ZQL."""
    def knn_nodes(self, query_vector: Sequence[float], k: int, model: str) -> list[tuple[str, float]]:
        """The k nodes nearest to a vector under a model, as (node id, cosine distance), nearest first."""
    def search_hybrid(self, text: Optional[str] = None, vector: Optional[Sequence[float]] = None,
                      model: Optional[str] = None, k: int = 10, ef: Optional[int] = None,
                      label: Optional[str] = None, props: Optional[Mapping[str, Value]] = None,
                      text_index: Optional[str] = None, rrf_k: float = 60.0) -> list[dict[str, Any]]:
        """Full-text and/or vector search fused by reciprocal rank, with an optional label and property filter."""
    def get_labels(self) -> list[str]:
        """Every node label in use."""
    def get_edge_types(self) -> list[str]:
        """Every edge type in use."""
    def get_label_properties(self, label: str) -> list[str]:
        """Property names seen on nodes with this label."""
    def get_edge_type_properties(self, edge_type: str) -> list[str]:
        """Property names seen on edges of this type."""
    def get_schema(self) -> dict[str, Any]:
        """Labels, edge types, their properties and counts in one dict."""
    def rebuild_schema(self) -> None:
        """Recompute the schema cache from the stored records."""
    def create_index(self, label: str, property: str,
                     index_type: Literal["hash", "btree", "fulltext"] = "hash") -> str:
        """Create a "hash", "btree" or "fulltext" index and return its name, Label_property."""
    def drop_index(self, index_name: str) -> None:
        """Drop the index with this name."""
    def list_indexes(self) -> list[tuple[str, str, str, str]]:
        """Every index as (name, label, property, kind)."""
    def to_arrow(self, label: Optional[str] = None) -> bytes:
        """Nodes (all, or one label's) as an Arrow IPC stream."""
    def edges_to_arrow(self) -> bytes:
        """Every edge as an Arrow IPC stream."""
    def to_arrow_complete(self, label: Optional[str] = None) -> tuple[bytes, bytes]:
        """Nodes and edges as two Arrow IPC streams."""
    def import_turtle(self, ttl_source: str) -> dict[str, int]:
        """Read Turtle text: classes, subclass links and typed individuals become nodes and edges."""
    def execute_zql(self, query: str) -> ZqlResult:
        """Run one ZQL statement and return its result."""

class Transaction:
    """A transaction begun by `Graph.begin_transaction`; its writes show after `commit`."""

    def add_node(self, label: str, properties: Mapping[str, Value]) -> str:
        """Buffer a new node and return its UUID."""
    def add_edge(self, source: str, target: str, edge_type: str,
                 properties: Optional[Mapping[str, Value]] = None) -> str:
        """Buffer a new directed edge and return its UUID."""
    def commit(self) -> None:
        """Validate and make the transaction's writes durable."""
    def rollback(self) -> None:
        """Drop the transaction's writes."""

class BulkLoader:
    """A fast loader that writes nodes and edges in batches without a log record."""

    def add_node(self, label: str, properties: Mapping[str, LoaderValue]) -> str:
        """Buffer a node and return its UUID; full batches are written once they fill the loader's budget."""
    def add_edge(self, source_id: str, target_id: str, label: str) -> None:
        """Buffer an edge of type `label`; its ends are not checked."""
    def finish(self) -> dict[str, Any]:
        """Write what remains; return "nodes", "edges", "duration_secs" and "nodes_per_second"."""
    def __enter__(self) -> BulkLoader:
        """Return the loader itself for a `with` block."""
    def __exit__(self, _exc_type: Optional[type[BaseException]], _exc_value: Optional[BaseException],
                 _traceback: Optional[TracebackType]) -> bool:
        """Finish the load when the block ends."""

class QueryResult:
    """The rows of a FIND query: a sequence of dicts keyed by column name."""

    columns: list[str]
    """The column names, in projection order."""
    def __len__(self, /) -> int:
        """Number of rows."""
    def __getitem__(self, key: int, /) -> dict[str, Any]:
        """One row."""
    def __iter__(self, /) -> Iterator[dict[str, Any]]:
        """The rows in order."""

class ProfileResult:
    """What a PROFILE statement measured."""

    plan: str
    """The plan, as EXPLAIN prints it."""
    statement_type: str
    """The kind of statement profiled."""
    execution_ms: float
    """Wall time of the execution in milliseconds."""
    rows_returned: int
    """Number of rows the query returned."""
    columns: list[str]
    """The result's column names."""
    path_query: bool
    """Whether the query ran as a pattern or path query."""
    path_metrics: Optional[dict[str, Any]]
    """Counters of a path query, or None."""

class ZqlResult:
    """The result of any ZQL statement; which attribute is set depends on `kind`."""

    kind: Literal["query", "write", "explain", "profile", "index", "export", "message"]
    """Which kind of statement produced the result."""
    summary: str
    """A one-line English summary."""
    query: Optional[QueryResult]
    """The rows of a FIND query, else None."""
    write: Optional[dict[str, Any]]
    """Counts and created ids of ADD, UPDATE or DELETE, else None."""
    explain: Optional[str]
    """The plan text of EXPLAIN, else None."""
    profile: Optional[ProfileResult]
    """The measures of PROFILE, else None."""
    message: Optional[str]
    """The message of an index, export or other statement, else None."""
    content: Optional[str]
    """The text an EXPORT produced, else None."""
    def __len__(self, /) -> int:
        """Number of rows of a query result, else 0."""
    def __getitem__(self, key: int, /) -> dict[str, Any]:
        """One row of a query result."""
    def __iter__(self, /) -> Iterator[dict[str, Any]]:
        """The rows of a query result."""

class Inference:
    """One subclass pair derived by the EL reasoner."""

    sub: str
    """UUID of the subclass node."""
    super_class: str
    """UUID of the superclass node."""
    rule: str
    """The completion rule that fired: "CR1", "CR2" or "CR3"."""
    def to_dict(self) -> dict[str, str]:
        """The inference as {"sub", "super_class", "rule"}."""

class ELReasoner:
    """A classifier for EL class hierarchies, fed with class ids and axioms."""

    def __init__(self) -> None:
        """Create an empty reasoner."""
    def register_class(self, node_id: str, label: str) -> None:
        """Make a class known under its node id and name."""
    def assert_subclass(self, sub: str, super_class: str) -> list[Inference]:
        """Assert sub ⊑ super_class and return what follows by transitivity."""
    def assert_conjunction(self, left: str, right: str, result: str) -> list[Inference]:
        """Assert left ⊓ right ⊑ result and return what follows."""
    def assert_existential(self, sub: str, role: str, filler: str) -> list[Inference]:
        """Assert sub ⊑ ∃role.filler and return what follows."""
    def assert_existential_domain(self, role: str, filler: str, result: str) -> list[Inference]:
        """Assert ∃role.filler ⊑ result and return what follows."""
    def classify_all(self) -> list[Inference]:
        """Apply every rule until nothing new follows; return the new inferences."""
    def is_subclass_of(self, sub: str, super_class: str) -> bool:
        """Whether sub ⊑ super_class is asserted or derived."""
    def subclasses(self, node: str) -> list[str]:
        """Every asserted subclass of a class, transitively."""
    def superclasses(self, node: str) -> list[str]:
        """Every asserted superclass of a class, transitively."""
    def axiom_count(self) -> int:
        """Number of asserted subclass links."""
    def derived_count(self) -> int:
        """Number of derived subclass pairs."""
    def derived_inferences(self) -> list[Inference]:
        """Every derived pair."""
