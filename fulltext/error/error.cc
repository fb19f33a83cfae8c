/*
 * Turns error values into text in two forms: display gives a sentence for people, debug gives the
 * kind's name with its fields. Each error carries a kind that selects the case and decides which
 * other fields must be set. FendralError wraps the more specific errors in a variant and builds
 * its own text around theirs, using their debug form in some messages and their display form in
 * others. The remaining functions build particular errors, format byte counts and turn a caught
 * exception into an error value.
 */
#include "fulltext/error/error.h"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <system_error>

#include "common/thread_start.h"

namespace fendral {

// Doubled braces are fmt's escape for literal ones, so version 1.2.3 with index format 4 gives
// "Version { major: 1, minor: 2, patch: 3, index_format_version: 4 }".
std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major, minor, patch,
                     index_format_version);
}

// Sets only the two versions; the compression names keep their defaults, which display and debug
// do not read for this kind.
IndexIncompatibility IndexIncompatibility::format_version_mismatch(Version library, Version index) {
  IndexIncompatibility i;
  i.kind = Kind::FormatVersionMismatch;
  i.library_version = library;
  i.index_version = index;
  return i;
}

// The advice takes its numbers from the index, not the library. With library format 6 and an index
// of format 5 written by 0.21, the text is "Library version: 6, index version: 5. Change fendral
// to a version compatible with index format 5 (e.g. 0.21.x) and rebuild your project." Any other
// kind is reported as a compression mismatch.
std::string IndexIncompatibility::display() const {
  if (kind == Kind::FormatVersionMismatch) {
    std::string err = fmt::format("Library version: {}, index version: {}", library_version.index_format_version,
                                  index_version.index_format_version);
    std::string advice = fmt::format(
        "Change fendral to a version compatible with index format {} (e.g. {}.{}.x) and rebuild your project.",
        index_version.index_format_version, index_version.major, index_version.minor);
    return fmt::format("{}. {}", err, advice);
  }
  std::string err = fmt::format("Library was compiled with {} compression, index was compressed with {}",
                                library_compression_format, index_compression_format);
  std::string advice = fmt::format("Change the feature flag to {} and rebuild the library", index_compression_format);
  return fmt::format("{}. {}", err, advice);
}

std::string IndexIncompatibility::debug() const {
  if (kind == Kind::FormatVersionMismatch) {
    return fmt::format("FormatVersionMismatch {{ library_version: {}, index_version: {} }}", library_version.debug(),
                       index_version.debug());
  }
  return fmt::format("CompressionFormatMismatch {{ library_compression_format: {}, index_compression_format: {} }}",
                     debug_quote(library_compression_format), debug_quote(index_compression_format));
}

// io_error must be set for FailedToCreateTempDir and IoError, since it is dereferenced without a
// check. The return after the switch is reached only by a kind that has no case.
std::string OpenDirectoryError::display() const {
  switch (kind) {
    case Kind::DoesNotExist: return fmt::format("Directory does not exist: '{}'.", path);
    case Kind::NotADirectory: return fmt::format("Path exists but is not a directory: '{}'.", path);
    case Kind::FailedToCreateTempDir:
      return fmt::format("Failed to create a temporary directory: '{}'.", io_error->display());
    case Kind::IoError:
      return fmt::format("IoError '{}' while create directory in: '{}'.", io_error->debug(), debug_quote(path));
  }
  return {};
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist: return fmt::format("DoesNotExist({})", debug_quote(path));
    case Kind::NotADirectory: return fmt::format("NotADirectory({})", debug_quote(path));
    case Kind::FailedToCreateTempDir: return fmt::format("FailedToCreateTempDir({})", io_error->debug());
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io_error->debug(), debug_quote(path));
  }
  return {};
}

// IoError needs io_error to be set and IncompatibleIndex needs incompatibility; FileDoesNotExist
// uses the path alone.
std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist: return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
    case Kind::IoError:
      return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(), debug_quote(filepath));
    case Kind::IncompatibleIndex: return fmt::format("IncompatibleIndex({})", incompatibility->debug());
  }
  return {};
}

// Every kind except FileAlreadyExists takes the second return, so a new kind needs its own branch
// unless it also sets io_error.
std::string OpenWriteError::debug() const {
  if (kind == Kind::FileAlreadyExists) return fmt::format("FileAlreadyExists({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(), debug_quote(filepath));
}

std::string DeleteError::debug() const {
  if (kind == Kind::FileDoesNotExist) return fmt::format("FileDoesNotExist({})", debug_quote(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error->debug(), debug_quote(filepath));
}

std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return fmt::format("IoError({})", io_error->debug());
}

// The file part appears only when a path is known. Without one, the comment "bad footer" gives
// "Data corruption: bad footer.", with the final period added here.
std::string DataCorruption::display() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
  out += fmt::format(": {}.", comment);
  return out;
}

// Units are powers of 1000, not 1024, and the table runs from largest to smallest so that the
// first match is the largest unit that fits. 999 gives "999 B", 1500 gives "1.50 KB" and 2000000
// gives "2.00 MB". A count above the petabyte range stays in PB.
std::string format_byte_count(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static const struct {
    double base;
    const char* unit;
  } units[] = {{1e15, "PB"}, {1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  for (const auto& u : units) {
    if (static_cast<double>(bytes) >= u.base) return fmt::format("{:.2f} {}", static_cast<double>(bytes) / u.base, u.unit);
  }
  return fmt::format("{} B", bytes);
}

std::string AggregationError::display() const {
  switch (kind) {
    case Kind::InternalError: return fmt::format("InternalError: {}", text);
    case Kind::InvalidRequest: return fmt::format("InvalidRequest: {}", text);
    case Kind::DateHistogramParseError: return fmt::format("Date histogram parse error: {}", text);
    // Memory figures are scaled to units while the bucket figures below are printed as plain
    // counts: a limit of 1500 reads "1.50 KB" here and "1500" there.
    case Kind::MemoryExceeded:
      return fmt::format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                         format_byte_count(limit), format_byte_count(current));
    case Kind::BucketLimitExceeded:
      return fmt::format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}", limit,
                         current);
  }
  return {};
}

// The enumerator's value is the index into the table, so the names must stay in the enum's order
// and a new type needs a name at the matching position. There is no range check: the value must
// lie in 0 to 13.
std::string_view stored_value_type_name(StoredValueType t) {
  static constexpr std::string_view names[] = {"Null",  "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
                                               "Bytes", "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  return names[static_cast<int>(t)];
}

// Custom returns its text with nothing added, and CorruptedValue needs io_error to be set. A
// mismatch between String and U64 reads "Type Mismatch: Expected String but found U64".
std::string DeserializeError::display() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         stored_value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", stored_value_type_name(expected),
                         stored_value_type_name(actual));
    case Kind::CorruptedValue: return fmt::format("The value could not be read: {}", io_error->display());
    case Kind::Custom: return text;
    case Kind::UnsupportedVersion: return fmt::format("Version {}, Max version supported: {}", version, max_version);
  }
  return {};
}

// The optional message is stored beside the payload, not inside it. A busy lock without a message
// displays as "Failed to acquire Lockfile: LockBusy. None".
FendralError FendralError::lock_failure(LockError e, std::optional<std::string> message) {
  FendralError err(Kind::LockFailure, std::move(e));
  err.lock_message_ = std::move(message);
  return err;
}

// Kinds whose payload is not a string get a static one, so the reference is valid in either case.
// A reference into the payload lasts only as long as this error keeps that payload.
const std::string& FendralError::text() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

static std::string optional_debug(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", debug_quote(*s)) : std::string("None");
}

// kind_ and the variant's alternative must agree: std::get throws std::bad_variant_access when
// they differ. Directory, read, write and lock errors are embedded in their debug form, the other
// structured ones through display.
std::string FendralError::display() const {
  switch (kind_) {
    case Kind::AggregationError: return std::get<AggregationError>(payload_).display();
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'", std::get<OpenDirectoryError>(payload_).debug());
    case Kind::OpenReadError:
      return fmt::format("Failed to open file for read: '{}'", std::get<OpenReadError>(payload_).debug());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", std::get<OpenWriteError>(payload_).debug());
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure:
      return fmt::format("Failed to acquire Lockfile: {}. {}", std::get<LockError>(payload_).debug(),
                         optional_debug(lock_message_));
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", std::get<fendral::IoError>(payload_).display());
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", std::get<DataCorruption>(payload_).display());
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", text());
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", text());
    case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", text());
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", text());
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", text());
    case Kind::SystemError: return fmt::format("System error.'{}'", text());
    case Kind::IncompatibleIndex: return std::get<IndexIncompatibility>(payload_).display();
    case Kind::InternalError: return fmt::format("Internal error: '{}'", text());
    case Kind::DeserializeError:
      return fmt::format("Deserialize error: {}", std::get<DeserializeError>(payload_).display());
  }
  return {};
}

// Plain texts are passed through debug_quote here, unlike in display. Aggregation, corruption and
// deserialize errors put their display text inside the kind's name.
std::string FendralError::debug() const {
  switch (kind_) {
    case Kind::AggregationError: return fmt::format("AggregationError({})", display());
    case Kind::OpenDirectoryError:
      return fmt::format("OpenDirectoryError({})", std::get<OpenDirectoryError>(payload_).debug());
    case Kind::OpenReadError: return fmt::format("OpenReadError({})", std::get<OpenReadError>(payload_).debug());
    case Kind::OpenWriteError: return fmt::format("OpenWriteError({})", std::get<OpenWriteError>(payload_).debug());
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::LockFailure:
      return fmt::format("LockFailure({}, {})", std::get<LockError>(payload_).debug(), optional_debug(lock_message_));
    case Kind::IoError: return fmt::format("IoError({})", std::get<fendral::IoError>(payload_).debug());
    case Kind::DataCorruption: return fmt::format("DataCorruption({})", std::get<DataCorruption>(payload_).display());
    case Kind::Poisoned: return "Poisoned";
    case Kind::FieldNotFound: return fmt::format("FieldNotFound({})", debug_quote(text()));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quote(text()));
    case Kind::ErrorInThread: return fmt::format("ErrorInThread({})", debug_quote(text()));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("IndexBuilderMissingArgument({})", debug_quote(text()));
    case Kind::SchemaError: return fmt::format("SchemaError({})", debug_quote(text()));
    case Kind::SystemError: return fmt::format("SystemError({})", debug_quote(text()));
    case Kind::IncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", std::get<IndexIncompatibility>(payload_).debug());
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(text()));
    case Kind::DeserializeError: return fmt::format("DeserializeError({})", std::get<DeserializeError>(payload_).display());
  }
  return {};
}

// Does not return: the violation leaves as an exception, which callers up the stack may catch.
void contract_violation(const std::string& message) { throw ContractViolation(message); }

// Call this only while an exception is being handled, for example inside a catch block. The bare
// throw raises that exception again so the handlers can sort it by type; with none active it would
// end the program through std::terminate.
FendralError FendralError::error_in_thread_from_current() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return error_in_thread("out of memory");
  } catch (const std::system_error& e) {
    // A system_error that does not mean lack of memory leaves this handler and reaches the generic
    // text below, as does any other exception type.
    if (zudizid::common::is_out_of_memory(e)) return error_in_thread("out of memory");
  } catch (...) {
  }
  return error_in_thread("Any { .. }");
}

}  // namespace fendral
