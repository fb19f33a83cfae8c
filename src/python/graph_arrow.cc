// Graph methods of the Arrow group: `to_arrow`, `edges_to_arrow`,
// `to_arrow_complete`. Reading, building the batches and encoding the IPC
// streams all run with the interpreter lock released; the lock is taken back
// only to create the `bytes` objects, which are filled without it.
#include <optional>
#include <string>
#include <vector>

#include "arrow_export/edge_batches.h"
#include "arrow_export/edge_rows.h"
#include "arrow_export/graph_node_batch.h"
#include "arrow_export/ipc_stream.h"
#include "python/args.h"
#include "python/graph_call.h"
#include "python/graph_methods.h"
#include "python/method_def.h"
#include "storage/record_scans.h"

namespace zudizid::python {

namespace {

using arrow_export::IpcStage;

// What a body hands back: the encoded streams, or the Python exception to
// raise (engine errors travel as DbError and become RuntimeError instead).
struct ArrowReply {
  // The streams laid out over their batches, copied into `bytes` objects
  // once those exist: one copy of each stream in all.
  std::vector<arrow_export::RecordBatch> batches;
  std::vector<arrow_export::IpcLayout> streams;
  enum class Raise { Nothing, Runtime, Value } raise = Raise::Nothing;
  std::string text;

  static ArrowReply failure(Raise kind, std::string text) {
    ArrowReply r;
    r.raise = kind;
    r.text = std::move(text);
    return r;
  }
};

// `to_arrow` prefixes writer failures by stage; the other two methods raise
// the writer's text alone.
std::string prefixed_writer_error(const arrow_export::IpcError& error) {
  switch (error.stage) {
    case IpcStage::Open: return "Failed to create Arrow writer: " + error.text;
    case IpcStage::Write: return "Failed to write Arrow batch: " + error.text;
    case IpcStage::Finish: return "Failed to finish Arrow stream: " + error.text;
  }
  return error.text;
}

// Lays out each batch in order as a stream of `reply`, which keeps the
// batches; the first failure replaces whatever was laid out before it.
ArrowReply encode(std::vector<arrow_export::RecordBatch> batches, bool prefix_errors) {
  ArrowReply reply;
  reply.batches = std::move(batches);  // not moved again: the layouts point into them
  for (const arrow_export::RecordBatch& batch : reply.batches) {
    auto layout = arrow_export::lay_out_ipc_stream(batch);
    if (!layout) {
      return ArrowReply::failure(ArrowReply::Raise::Runtime,
                                 prefix_errors ? prefixed_writer_error(layout.error()) : layout.error().text);
    }
    reply.streams.push_back(std::move(*layout));
  }
  return reply;
}

PyObject* reply_to_py(const ArrowReply& reply, bool as_pair) {
  switch (reply.raise) {
    case ArrowReply::Raise::Runtime: return raise(PyExc_RuntimeError, reply.text);
    case ArrowReply::Raise::Value: return raise(PyExc_ValueError, reply.text);
    case ArrowReply::Raise::Nothing: break;
  }
  std::vector<PyRef> bytes;
  for (const arrow_export::IpcLayout& stream : reply.streams) {
    bytes.push_back(PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(stream.size()))));
    if (!bytes.back()) return nullptr;
  }
  {
    // The new objects are ours alone until returned: filled without the lock.
    std::vector<char*> into;
    for (const PyRef& b : bytes) into.push_back(PyBytes_AS_STRING(b.get()));
    GilRelease unlocked;
    for (size_t i = 0; i < into.size(); ++i) reply.streams[i].copy_to(into[i]);
  }
  if (!as_pair) return bytes.at(0).release();
  return PyTuple_Pack(2, bytes.at(0).get(), bytes.at(1).get());
}

// The optional `label` argument: None or absent gives no label; anything
// but a str is refused with TypeError naming the parameter.
bool optional_label(PyObject* obj, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  std::string text;
  if (!extract_str(obj, "label", text)) return false;
  out = std::move(text);
  return true;
}

PyObject* to_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"label", false}};
  PyObject* a[1] = {};
  if (!bind_args("to_arrow", kParams, args, nargsf, kwnames, a)) return nullptr;
  std::optional<std::string> label;
  if (!optional_label(a[0], label)) return nullptr;
  return call_blocking(
      self,
      [&](graph::Graph& g) -> DbResult<ArrowReply> {
        auto batch = arrow_export::graph_node_batch(g, label);
        if (!batch) return std::unexpected(std::move(batch.error()));
        std::vector<arrow_export::RecordBatch> batches;
        batches.push_back(std::move(*batch));
        return encode(std::move(batches), /*prefix_errors=*/true);
      },
      [](const ArrowReply& reply) { return reply_to_py(reply, false); });
}

PyObject* edges_to_arrow(PyObject* self, PyObject*) {
  return call_blocking(
      self,
      [](graph::Graph& g) -> DbResult<ArrowReply> {
        // Every stored edge in id order, the ranges read in parallel, each
        // record straight into its part's columns.
        std::vector<arrow_export::EdgeRows> parts(storage::kScanRanges);
        auto read = g.scan_edge_records([&](size_t r, std::span<const uint8_t> record) {
          return parts[r].add_record(record);
        });
        if (!read) return std::unexpected(std::move(read.error()));
        size_t rows = 0;
        for (const arrow_export::EdgeRows& part : parts) rows += part.rows();
        auto batch = rows == 0 ? DbResult<arrow_export::RecordBatch>(arrow_export::empty_edge_batch())
                               : arrow_export::edge_rows_to_arrow(parts);
        if (!batch) return std::unexpected(std::move(batch.error()));
        parts.clear();
        std::vector<arrow_export::RecordBatch> batches;
        batches.push_back(std::move(*batch));
        return encode(std::move(batches), /*prefix_errors=*/false);
      },
      [](const ArrowReply& reply) { return reply_to_py(reply, false); });
}

PyObject* to_arrow_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"label", false}};
  PyObject* a[1] = {};
  if (!bind_args("to_arrow_complete", kParams, args, nargsf, kwnames, a)) return nullptr;
  std::optional<std::string> label;
  if (!optional_label(a[0], label)) return nullptr;
  return call_blocking(
      self,
      [&](graph::Graph& g) -> DbResult<ArrowReply> {
        auto nodes = label ? g.nodes_with_label(*label).collect() : g.nodes().collect();
        if (!nodes) return std::unexpected(std::move(nodes.error()));
        auto edges = g.collect_edges();
        if (!edges) return std::unexpected(std::move(edges.error()));
        auto pair = arrow_export::graph_to_arrow(*nodes, *edges, label);
        if (!pair) return std::unexpected(std::move(pair.error()));
        nodes->clear();
        edges->clear();
        std::vector<arrow_export::RecordBatch> batches;
        batches.push_back(std::move(pair->first));
        batches.push_back(std::move(pair->second));
        return encode(std::move(batches), /*prefix_errors=*/false);
      },
      [](const ArrowReply& reply) { return reply_to_py(reply, true); });
}

const PyMethodDef kArrowMethods[] = {
    method_def<to_arrow>("to_arrow",
     "to_arrow($self, label=None)\n--\n\n"
     "Export graph to Apache Arrow format\n"
     "\n"
     "Returns bytes in Arrow IPC stream format.\n"
     "Load in Python with: pyarrow.ipc.open_stream(bytes)\n"
     "\n"
     "Returns:\n"
     "    bytes: Arrow IPC stream\n"
     "\n"
     "Example:\n"
     "    >>> import pyarrow as pa\n"
     "    >>> arrow_bytes = graph.to_arrow()\n"
     "    >>> reader = pa.ipc.open_stream(arrow_bytes)\n"
     "    >>> batch = reader.read_next_batch()\n"
     "    >>> df = batch.to_pandas()"),
    method_def<edges_to_arrow>("edges_to_arrow", "edges_to_arrow($self)\n--\n\nExport edges to Arrow format"),
    method_def<to_arrow_complete>("to_arrow_complete",
     "to_arrow_complete($self, label=None)\n--\n\n"
     "Export complete graph (nodes + edges) to Arrow format\n"
     "\n"
     "Returns: (nodes_bytes, edges_bytes)"),
};

}  // namespace

std::span<const PyMethodDef> graph_arrow_methods() { return kArrowMethods; }

}  // namespace zudizid::python
