/*
 * Turns a caught exception into an Error, makes the copies that are handed out, and renders
 * whichever alternative the variant holds as text. The header's operator== compares display()
 * texts, so rewording a message here also changes which errors count as equal.
 */
#include "kv/error.h"

#include <exception>
#include <new>

namespace kelm {

using zudizid::common::debug_quote;

Error Error::clone() const {
  // The clone's message is the original's debug text, so cloning a clone takes the debug text of
  // the first clone in turn.
  if (auto* io = get_if<Io>()) return Error(Io{zudizid::common::IoError(io->error.kind(), io->error.debug())});
  return *this;
}

Error Error::from_caught(std::string_view context) noexcept {
  try {
    // Rethrows the exception being handled so the handlers can sort it by type; with none in
    // flight this terminates the process. bad_alloc derives from std::exception, so its handler
    // must stay first.
    throw;
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    // Building the text allocates and can throw in turn; the fallback below needs no allocation.
    try {
      return reportable_bug(std::string(context) + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return out_of_memory();
}

namespace {

std::string at_debug(const std::optional<DiskPtr>& at) { return at ? "Some(" + at->debug() + ")" : "None"; }

}  // namespace

std::string Error::display() const {
  struct V {
    std::string operator()(const CollectionNotFound& e) const { return "Collection " + e.name.debug() + " does not exist"; }
    std::string operator()(const Unsupported& e) const { return "Unsupported: " + e.text; }
    std::string operator()(const ReportableBug& e) const {
      return "Unexpected bug has happened: " + e.text + ". PLEASE REPORT THIS BUG!";
    }
    std::string operator()(const Io& e) const { return "IO error: " + e.error.display(); }
    std::string operator()(const Corruption& e) const {
      return "Read corrupted data at file offset " + at_debug(e.at) + " backtrace ()";
    }
  };
  return std::visit(V{}, v_);
}

std::string Error::debug(bool alternate) const {
  auto tuple = [alternate](std::string_view name, const std::string& payload) {
    if (alternate) return std::string(name) + "(\n    " + payload + ",\n)";
    return std::string(name) + "(" + payload + ")";
  };
  if (auto* e = get_if<CollectionNotFound>()) return tuple("CollectionNotFound", e->name.debug());
  if (auto* e = get_if<Unsupported>()) return tuple("Unsupported", debug_quote(e->text));
  if (auto* e = get_if<ReportableBug>()) return tuple("ReportableBug", debug_quote(e->text));
  if (auto* e = get_if<Io>()) return tuple("Io", e->error.debug());
  // Only Corruption is left here. A new alternative needs its own test above, or std::get throws.
  const auto& c = std::get<Corruption>(v_);
  if (alternate) return "Corruption {\n    at: " + at_debug(c.at) + ",\n    bt: (),\n}";
  return "Corruption { at: " + at_debug(c.at) + ", bt: () }";
}

}  // namespace kelm
