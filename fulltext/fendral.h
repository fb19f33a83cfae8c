// Fendral: the full-text search engine, as the graph database sees it.
//
// This header is the engine's whole public face for src/; nothing there
// includes another header of fulltext/ (scripts/check-layers rejects it).
// It forwards to the engine's own headers: the types below are used as they
// are declared there, and each of those headers states its type's contract.
//
//   auto dir = fendral::ManagedDirectory::wrap(std::make_unique<fendral::RamDirectory>());
//   auto index = fendral::index::FendralIndex::create(*dir, schema, {});
//   auto writer = fendral::indexer::IndexWriter::create(*index, 50'000'000);
//   (*writer)->add_document(std::move(doc));              // CompactDoc
//   (*writer)->commit();                                  // durable
//   auto reader = fendral::core::IndexReader::open(*index);
//   (*reader)->reload();
//   fendral::query::QueryParser parser(index->schema(), index->tokenizers(), {content});
//   auto query = parser.parse("big cat OR dog");
//   auto hits = (*reader)->searcher()->search(**query, 10); // best first
//
// What is public:
//   - Directories: ManagedDirectory over a RamDirectory (in memory) or an
//     MmapDirectory (a folder; open fails with OpenDirectoryError).
//   - Schema: schema::SchemaBuilder, Schema, Field, FieldType, TextOptions,
//     TextFieldIndexing, RecordOption; schema::Term; schema::CompactDoc, the
//     document added to an index.
//   - index::FendralIndex: create or open an index in a directory; the
//     commit payload of the last commit (load_metas).
//   - indexer::IndexWriter: add_document, delete_term, delete_all_documents,
//     prepare_commit / commit (with an optional payload).
//   - core::IndexReader and core::Searcher: the searcher of the last commit
//     loaded, top documents by BM25 score and stored documents; a searcher
//     may also be made of chosen segment readers.
//   - indexer::memory_segment and hide_matches: documents not committed,
//     and committed ones deleted since, read beside the committed segments.
//   - query::QueryParser and query::Query: search text to a query.
//   - Errors: Result<T> of FendralError, whose display texts are part of the
//     interface; `fail(e)` is the unexpected value of e (the narrower
//     directory errors convert to FendralError).
//
// Rules:
//   - Nothing is visible to a searcher before a commit, and a reader sees a
//     commit only after its reload (or the directory's meta.json watch).
//   - A searcher is a read-only snapshot shared by any number of threads.
//   - A broken caller contract inside the engine throws ContractViolation;
//     every entry point the graph database calls is guarded against it.
#pragma once

#include "fulltext/core/index_reader.h"
#include "fulltext/core/searcher.h"
#include "fulltext/directory/managed_directory.h"
#include "fulltext/directory/mmap_directory.h"
#include "fulltext/directory/ram_directory.h"
#include "fulltext/error/error.h"
#include "fulltext/index/index.h"
#include "fulltext/indexer/index_writer.h"
#include "fulltext/indexer/memory_segment.h"
#include "fulltext/query/query_parser.h"
#include "fulltext/query/range_query.h"
#include "fulltext/query/weight.h"
#include "fulltext/schema/document/compact_doc.h"
#include "fulltext/schema/field_type.h"
#include "fulltext/schema/schema.h"
#include "fulltext/schema/term.h"
