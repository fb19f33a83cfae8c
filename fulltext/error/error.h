// The engine's error values. Every fallible operation returns
// std::expected<T, FendralError> (or one of the narrower directory errors,
// which convert into FendralError). Errors own their data and become text
// only when displayed; the display texts are part of the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "fulltext/error/io_error.h"

namespace fendral {

// Version of the engine that wrote a file (carried by every file footer).
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  // The defaulted comparison covers all four numbers, so two versions that differ only in
  // index_format_version are unequal.
  bool operator==(const Version&) const = default;
  std::string debug() const;
};

// One struct serves both kinds: the two versions describe a format version mismatch, the two
// strings a compression format mismatch. A default-made value claims FormatVersionMismatch, so
// kind has to be set whenever the strings are the ones that matter.
struct IndexIncompatibility {
  enum class Kind { FormatVersionMismatch, CompressionFormatMismatch };
  Kind kind = Kind::FormatVersionMismatch;
  Version library_version;
  Version index_version;
  std::string library_compression_format;
  std::string index_compression_format;

  static IndexIncompatibility format_version_mismatch(Version library, Version index);
  std::string display() const;
  std::string debug() const;
};

struct OpenDirectoryError {
  enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  // Has no default, unlike IndexIncompatibility::kind, so a plain default-initialized object would
  // hold an indeterminate kind. The factories below always set it.
  Kind kind;
  std::string path;
  // Filled by io() and left empty by the other two factories, so check kind or the optional before
  // reading it.
  std::optional<fendral::IoError> io_error;

  // The factories fill the struct by position (kind, path, io_error). Reordering or inserting
  // members means changing each of these braces as well.
  static OpenDirectoryError does_not_exist(std::string path) { return {Kind::DoesNotExist, std::move(path), {}}; }
  static OpenDirectoryError not_a_directory(std::string path) { return {Kind::NotADirectory, std::move(path), {}}; }
  static OpenDirectoryError io(fendral::IoError e, std::string path) { return {Kind::IoError, std::move(path), std::move(e)}; }
  std::string display() const;
  std::string debug() const;
};

struct OpenReadError {
  enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string filepath;
  std::optional<fendral::IoError> io_error;
  // Set by incompatible() alone. That factory leaves filepath empty, so code that reports a path
  // must not expect one for IncompatibleIndex.
  std::optional<IndexIncompatibility> incompatibility;

  static OpenReadError file_does_not_exist(std::string path) { return {Kind::FileDoesNotExist, std::move(path), {}, {}}; }
  static OpenReadError io(fendral::IoError e, std::string path) { return {Kind::IoError, std::move(path), std::move(e), {}}; }
  static OpenReadError incompatible(IndexIncompatibility i) { return {Kind::IncompatibleIndex, {}, {}, std::move(i)}; }
  std::string debug() const;
};

struct OpenWriteError {
  enum class Kind { FileAlreadyExists, IoError };
  // Decides whether io_error is present: file_already_exists() leaves it empty, io() fills it.
  // Both keep the path.
  Kind kind;
  std::string filepath;
  std::optional<fendral::IoError> io_error;

  static OpenWriteError file_already_exists(std::string path) { return {Kind::FileAlreadyExists, std::move(path), {}}; }
  static OpenWriteError io(fendral::IoError e, std::string path) { return {Kind::IoError, std::move(path), std::move(e)}; }
  std::string debug() const;
};

struct DeleteError {
  enum class Kind { FileDoesNotExist, IoError };
  // FileDoesNotExist is a kind of its own, so a caller can tell a missing file from a failed
  // deletion without looking into an IoError.
  Kind kind;
  std::string filepath;
  std::optional<fendral::IoError> io_error;

  static DeleteError file_does_not_exist(std::string path) { return {Kind::FileDoesNotExist, std::move(path), {}}; }
  static DeleteError io(fendral::IoError e, std::string path) { return {Kind::IoError, std::move(path), std::move(e)}; }
  std::string debug() const;
};

// Carries no path, unlike the other directory errors. It also has no implicit conversion to
// FendralError: it goes through FendralError::lock_failure, which takes an optional message along
// with it.
struct LockError {
  enum class Kind { LockBusy, IoError };
  Kind kind;
  std::optional<fendral::IoError> io_error;

  static LockError busy() { return {Kind::LockBusy, {}}; }
  static LockError io(fendral::IoError e) { return {Kind::IoError, std::move(e)}; }
  std::string debug() const;
};

struct DataCorruption {
  // Empty when the reporter does not know the file. FastFieldReaders::open, for example, holds
  // only a FileSlice and passes std::nullopt.
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string c) { return {std::nullopt, std::move(c)}; }
  std::string display() const;
};

struct AggregationError {
  enum class Kind { InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded };
  Kind kind;
  std::string text;          // payload of the first three kinds (debug form for the third)
  // Both counters stay 0 unless the creator sets them, so a 0 here does not by itself mean a limit
  // of zero.
  uint64_t limit = 0;
  uint64_t current = 0;
  std::string display() const;
};

// Kinds of stored values, in code order of the stored-document codec's names.
enum class StoredValueType {
  // Null comes first and so has the value 0, which is what an empty {} yields in the
  // DeserializeError factories. Inserting or reordering entries shifts the numeric values and must
  // keep step with the codec's names.
  Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object, JSONObject,
};
std::string_view stored_value_type_name(StoredValueType t);

// A flat record for all five kinds, with kind telling which members carry meaning. Members that a
// kind does not use keep neutral values: Null, empty or 0.
struct DeserializeError {
  enum class Kind { UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion };
  Kind kind;
  StoredValueType expected = StoredValueType::Null;  // UnsupportedType uses this one
  StoredValueType actual = StoredValueType::Null;
  std::optional<fendral::IoError> io_error;
  std::string text;
  uint32_t version = 0;
  uint32_t max_version = 0;

  // All seven members are given by position. The {} in the two type slots makes
  // StoredValueType::Null, the one in the text slot an empty string.
  static DeserializeError corrupted(fendral::IoError e) { return {Kind::CorruptedValue, {}, {}, std::move(e), {}, 0, 0}; }
  static DeserializeError custom(std::string t) { return {Kind::Custom, {}, {}, {}, std::move(t), 0, 0}; }
  // Expected type first, actual type second. Both have the same C++ type, so swapped arguments
  // would compile and only show in the message.
  static DeserializeError type_mismatch(StoredValueType e, StoredValueType a) { return {Kind::TypeMismatch, e, a, {}, {}, 0, 0}; }
  std::string display() const;
};

// Byte counts as printed in aggregation errors: "999 B", "1.50 KB", ...
std::string format_byte_count(uint64_t bytes);

// Pairs a kind with a payload. The kind is stored separately because the variant alone cannot tell
// the cases apart: seven kinds share std::string, and IndexAlreadyExists and Poisoned both carry
// monostate.
class FendralError {
 public:
  enum class Kind {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  using Payload = std::variant<std::monostate, AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError,
                               LockError, fendral::IoError, DataCorruption, IndexIncompatibility, DeserializeError,
                               std::string>;

  // Implicit conversions from the narrower errors.
  FendralError(fendral::IoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  // Left non-explicit on purpose of use: fail(err) and plain returns accept a narrower error and
  // wrap it under the matching kind. A new narrow error needs a Kind, a variant alternative and a
  // constructor here.
  FendralError(OpenDirectoryError e) : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  FendralError(OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  FendralError(OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  FendralError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  FendralError(DeserializeError e) : kind_(Kind::DeserializeError), payload_(std::move(e)) {}
  FendralError(AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  FendralError(IndexIncompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}

  static FendralError lock_failure(LockError e, std::optional<std::string> message);
  // No payload is needed, since the kind says everything; text() gives an empty string for such
  // errors.
  static FendralError index_already_exists() { return FendralError(Kind::IndexAlreadyExists, std::monostate{}); }
  static FendralError poisoned() { return FendralError(Kind::Poisoned, std::monostate{}); }
  static FendralError field_not_found(std::string t) { return FendralError(Kind::FieldNotFound, std::move(t)); }
  static FendralError invalid_argument(std::string t) { return FendralError(Kind::InvalidArgument, std::move(t)); }
  static FendralError error_in_thread(std::string t) { return FendralError(Kind::ErrorInThread, std::move(t)); }
  // ErrorInThread for the exception being handled (call only inside a catch
  // block): "out of memory" for a failed allocation or a thread that could
  // not start, "Any { .. }" for anything else.
  static FendralError error_in_thread_from_current();
  static FendralError index_builder_missing_argument(std::string t) {
    return FendralError(Kind::IndexBuilderMissingArgument, std::move(t));
  }
  static FendralError schema_error(std::string t) { return FendralError(Kind::SchemaError, std::move(t)); }
  static FendralError system_error(std::string t) { return FendralError(Kind::SystemError, std::move(t)); }
  static FendralError internal_error(std::string t) { return FendralError(Kind::InternalError, std::move(t)); }
  static FendralError data_corruption(std::optional<std::string> path, std::string comment) {
    // Goes through the DataCorruption conversion, which sets the kind, so errors made here and
    // errors converted from a DataCorruption look the same to callers.
    return FendralError(DataCorruption{std::move(path), std::move(comment)});
  }

  Kind kind() const { return kind_; }
  // Check kind() first, then take the matching alternative. Holding a std::string is not enough to
  // know which error this is.
  const Payload& payload() const { return payload_; }
  // The text payload of the text variants ("" otherwise).
  const std::string& text() const;
  // The lock-failure message, when present.
  const std::optional<std::string>& lock_message() const { return lock_message_; }

  std::string display() const;
  std::string debug() const;

 private:
  // Nothing here checks that the payload fits the kind. Keeping the constructor private leaves
  // that pairing to the factories above.
  FendralError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  // Kept beside the payload, as the LockError alternative has no room for a message. The
  // constructors leave it empty.
  std::optional<std::string> lock_message_;
};

// The usual return type of the engine. Test it before using the value: dereferencing an expected
// that holds an error is undefined behaviour.
template <typename T>
using Result = std::expected<T, FendralError>;

// For operations whose only failure is an I/O error. A caller that returns Result passes the error
// through fail(), which widens it to FendralError.
template <typename T>
using IoResult = std::expected<T, IoError>;

// Takes the wide type by value, so any error with a conversion above can be passed directly. The
// returned unexpected fits a Result<T> of every T, which spares callers naming T.
inline std::unexpected<FendralError> fail(FendralError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}

// A broken contract of a caller inside the engine (never caused by stored
// data). Thrown and caught inside the engine's entry points; tests check it.
struct ContractViolation : std::logic_error {
  using std::logic_error::logic_error;
};
// Never returns, so a branch ending in this call needs no return value after it.
[[noreturn]] void contract_violation(const std::string& message);

}  // namespace fendral
