#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace vlmr {

// An absolute address in the normalised form browsers give it: scheme and
// domain lower-cased, international domains in their ASCII form, IPv4 hosts
// in dotted decimal, IPv6 hosts compressed in brackets, the scheme's default
// port left out, "." and ".." path segments resolved. Components keep their
// percent-encoding.
struct ParsedUrl {
  std::string scheme;    // without the ":"
  std::string username;  // empty when none (an empty one is not kept)
  std::string password;  // empty when none
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // only a port other than the default
  std::string path;
  std::optional<std::string> query;     // without the "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" for a bare "#"
  std::string href;                     // the whole normalised text
};

// Parses an absolute address (no base). Errors are the parser's own
// descriptions: "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "invalid international domain name".
Result<ParsedUrl> parse_url(std::string_view text);

// Resolves a reference (absolute, scheme-relative "//", path-absolute "/",
// query "?", fragment "#" or path-relative) against `base`, as browsers do.
// Errors are the parser's descriptions, and "relative URL with a
// cannot-be-a-base base" for a relative reference against an opaque base.
Result<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference);

// (scheme, host, port), the port being the scheme's default when none is
// written; equal triples are the same origin.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const UrlOrigin&) const = default;
};
UrlOrigin url_origin(const ParsedUrl& url);

// A host written as an IPv4 address whose first octet is 127, or as the IPv6
// address ::1 (brackets optional). Host names, "localhost" included, and
// IPv4-mapped IPv6 forms are never loopback here: only a literal cannot be
// pointed elsewhere by a name lookup.
bool is_loopback_ip_host(std::string_view host);

// The rule for every outbound request: "https", or "http" to a loopback IP
// literal, with a host and without a user name or password.
bool is_allowed_outbound_url(const ParsedUrl& url);

// A query read as application/x-www-form-urlencoded name-value pairs, in
// order: pieces split at "&" (empty ones skipped), the name ending at the
// first "=", "+" standing for a space, percent escapes decoded and invalid
// UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// Pairs written back as "name=value" joined with "&": ASCII letters, digits
// and "*-._" kept, space as "+", every other byte as "%XX".
std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vlmr
