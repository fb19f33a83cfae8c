// kelm::Db: an open engine, its default tree and its named trees.
//
// Built by engine start (`Config::open`). Operations on the Db act on the
// default tree "__kelm__default"; `open_tree` returns the one shared handle
// of a name, creating the tree (leaf, root, META entry) at most once. A Db
// is a handle: copies share one engine, whose state (kv/db.h) stays the
// engine's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/error.h"
#include "kv/ivec.h"
#include "kv/public/tree.h"

namespace kelm {

struct Context;
namespace config {
struct RunningConfig;
class Config;
}

class Db {
 public:
  static constexpr std::string_view kDefaultTree = "__kelm__default";

  // Engine start on a validated configuration and its locked log file.
  static Result<Db> start(config::RunningConfig cfg);

  Result<Tree> open_tree(Bytes name) const;
  Result<Tree> open_tree(std::string_view name) const { return open_tree(Tree::as_bytes(name)); }
  // The handle of `name` if this engine has opened it already; never
  // creates a tree.
  std::optional<Tree> opened_tree(std::string_view name) const;
  // Names of every tree recorded in META.
  std::vector<IVec> tree_names() const;

  const Tree& default_tree() const { return default_; }
  // What the engine's trees share (kv/tree/tree.h defines it).
  const Context& context() const;

  Result<std::optional<IVec>> get(std::string_view key) const { return default_.get(key); }
  Result<std::optional<IVec>> insert(std::string_view key, std::string_view value) const {
    return default_.insert(key, value);
  }
  Result<std::optional<IVec>> remove(std::string_view key) const { return default_.remove(key); }
  Result<void> apply_batch(Batch b) const { return default_.apply_batch(std::move(b)); }
  Iter iter() const { return default_.iter(); }
  Iter scan_prefix(std::string_view p) const { return default_.scan_prefix(p); }
  Result<uint64_t> flush() const { return default_.flush(); }
  // flush, then a durable record of how far the log is now synced (file
  // "db.synced" beside `db`). An open that later finds `db` ending before
  // that reports it as damaged, where it would otherwise take the loss for
  // the torn end of a crash. Costs a small file write and two syncs when the
  // log moved since the last record: for the points the owner relies on the
  // store being durable (a checkpoint), not for every write. A record that
  // cannot be written (a full disk) is logged and the previous one stays:
  // the flush's result stands.
  Result<uint64_t> flush_and_record_end() const;
  // A clean close, once its last write is stored: stops the periodic
  // flusher (its cleaning relocates pages, which would log after the
  // snapshot) and writes the page table as of the end of the log as the
  // newest snapshot, so that the next start replays nothing logged before
  // it. Writes after it still work and are made durable by flushes and the
  // teardown. False when nothing was written.
  Result<bool> snapshot_for_close() const;
  // The configuration this engine runs on, for a start on the same
  // directory once this engine is gone: it holds the engine's open, locked
  // log file (Inner::held_log_file), so the directory stays locked in
  // between, and a fresh error slot, so that a stop of this engine does not
  // carry over. Open it only once every handle of this engine is gone
  // (nothing checks this): two engines must never run on one log.
  config::Config reopening_config() const;

  struct State;

 private:
  Db(std::shared_ptr<State> state, Tree default_tree)
      : state_(std::move(state)), default_(std::move(default_tree)) {}

  std::shared_ptr<State> state_;
  Tree default_;
};

}  // namespace kelm
