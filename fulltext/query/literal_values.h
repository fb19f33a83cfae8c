// The typed values a query text names on a non-text field: integers,
// floats, booleans, dates, IP addresses, facets and base64 bytes, each
// turned into the field's term or into the parser's error for that type.
//
//   auto t = typed_term(field, entry, "10.0.0.1", true);  // IpAddr field
//   // -> Term 'p' + ::ffff:10.0.0.1, or MalformedIp
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fulltext/query/query_parser.h"
#include "fulltext/schema/schema.h"
#include "fulltext/schema/term.h"

namespace fendral::query {

// Standard-alphabet base64 with its '=' fill where the standard puts it.
// The error is the decoder's name for the fault: "InvalidByte(offset, byte)",
// "InvalidLength(symbols)", "InvalidLastSymbol(offset, byte)" or
// "InvalidPadding".
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// An IPv4 address (as ::ffff:a.b.c.d) or an IPv6 address.
std::optional<schema::Ipv6> parse_ip_addr(std::string_view text);

// The term of `text` on a field of a typed kind (U64, I64, F64, Bool, Date,
// IpAddr, Facet, Bytes), or that type's error; nullopt for text and JSON
// fields. Dates are cut to whole seconds when `truncate_dates`.
std::optional<std::expected<schema::Term, QueryParserError>> typed_term(schema::Field field,
                                                                        const schema::FieldEntry& entry,
                                                                        std::string_view text, bool truncate_dates);

}  // namespace fendral::query
