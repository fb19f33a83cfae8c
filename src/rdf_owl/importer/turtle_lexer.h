// Tokens of the Turtle grammar, read one at a time from a UTF-8 text.
//
// A token views the text as written: an IRI between its brackets, a string
// between its quotes, a language tag without "@", a prefixed name, a blank
// node label, a number or a keyword whole. When that view holds escapes
// (\u in an IRI, any escape in a string, \x in a local name) `escaped` is
// set and append_decoded gives the decoded text; scanning has checked them
// already. A lexical fault is an Error token whose text (held by the lexer)
// says what is wrong; its `pos` is where.
//
// Scanning allocates nothing but an error's message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zudizid::rdf_owl::importer {

enum class Tok {
  End,
  Error,
  Iri,        // <...>
  PName,      // prefix:local (either part may be empty)
  BlankNode,  // _:label
  String,     // any of the four quote forms
  LangTag,    // @en-GB (also @prefix / @base: the parser tells them apart)
  Carets,     // ^^
  Integer,
  Decimal,
  Double,
  True,
  False,
  A,             // the keyword a
  SparqlPrefix,  // PREFIX, any case
  SparqlBase,    // BASE, any case
  Dot,
  Semicolon,
  Comma,
  LBracket,
  RBracket,
  LParen,
  RParen,
};

struct Token {
  Tok kind = Tok::End;
  std::string_view text;
  size_t pos = 0;       // byte offset of the token's first character
  size_t end = 0;       // byte offset just past its last
  bool escaped = false;  // `text` holds escapes: see append_decoded
};

// Appends the decoded text of a token to `out`: escapes of an IRI, a string
// or a local name applied; any other token's text as it is.
void append_decoded(const Token& token, std::string& out);

class TurtleLexer {
 public:
  explicit TurtleLexer(std::string_view text) : text_(text) {}

  Token next();
  // The token next() would return, without consuming it.
  const Token& peek();

 private:
  Token scan();
  void skip_space_and_comments();
  Token make(Tok kind, size_t start, std::string_view text, bool escaped = false) const {
    return {kind, text, start, pos_, escaped};
  }
  Token error(size_t pos, std::string what);
  Token iri(size_t start);
  Token string(size_t start);
  Token lang_tag(size_t start);
  Token number(size_t start);
  Token blank_node(size_t start);
  Token name(size_t start);
  // Moves past name characters and inner points; a point that ends the run
  // is left for the statement.
  void skip_name_chars();
  // Moves past PN_LOCAL at pos_, setting `escaped` on a \x escape; false
  // with `fault` set on a bad escape (pos_ then at it).
  bool local_part(bool& escaped, const char*& fault);

  std::string_view text_;
  size_t pos_ = 0;
  bool peeked_ = false;
  Token peek_;
  std::string error_;  // the message an Error token views
};

}  // namespace zudizid::rdf_owl::importer
