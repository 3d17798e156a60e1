/*
 * Parses, normalises and resolves URLs the way browsers read them, and converts form data to and
 * from name and value pairs. parse_url cleans the input, cuts it into scheme, authority, path,
 * query and fragment, normalises them, writes them together as `href` and lets Boost check the
 * result. resolve_url joins a reference to a parsed base as text and hands that to parse_url, so
 * both give the same normal form. The origin and outbound checks work on such parsed parts and
 * rely on their normalised hosts and ports.
 */
#include "foundation/url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <climits>
#include <cstddef>
#include <vector>

#include "foundation/text.h"

// Boost.URL follows RFC 3986, which refuses much of what browsers accept and
// does not normalise hosts. The layer here brings input into the browser
// (WHATWG) form first — trimming, slash rules of http(s), percent-encoding,
// IDNA, numeric IPv4 forms, default ports, dot segments — and Boost then
// checks the assembled text against the URI grammar and parses IPv6.

namespace vlmr {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdna = "invalid international domain name";

// These tests know ASCII only, do not depend on the locale and, unlike those of <cctype>, are
// defined for negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 makes an ASCII letter lower case: 'F' (0x46) becomes 'f' (0x66) and gives 15.
  // The result has meaning only for characters that pass is_hex.
  return (c | 0x20) - 'a' + 10;
}

// Schemes with a fixed default port are the "special" ones of the URL
// Standard ("file" is left to the generic rules: no caller accepts it).
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Having a value here also turns on the browser rules for slashes, backslashes and hosts in
  // parse_url and resolve_url, so a new entry changes more than a port.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Keeps letters, digits, RFC 3986 unreserved and sub-delimiter characters,
// `allowed` and well-formed "%XX" escapes; encodes every other byte, and the
// bytes of `forced` even when allowed.
std::string percent_encode(std::string_view text, std::string_view allowed,
                           std::string_view forced = {}) {
  constexpr std::string_view kPlain = "-._~!$&'()*+,;=";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape already present is copied whole, so text can be encoded again without change:
    // "%20" stays "%20". A "%" without two hexadecimal digits after it falls through and becomes
    // "%25".
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 2;
      continue;
    }
    const bool plain = is_alpha(c) || is_digit(c) || kPlain.find(c) != std::string_view::npos ||
                       allowed.find(c) != std::string_view::npos;
    // `forced` wins over both kept sets; parse_url uses it for the "'" in the query of a special
    // scheme.
    if (plain && forced.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A"; malformed escapes stay as text. The
// result may hold any byte, invalid UTF-8 included, which is why callers pass it through
// utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The parts are views and must not outlive `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The compressed IPv6 form: lower-case hexadecimal pieces, the first longest
// run of two or more zero pieces as "::".
std::string ipv6_text(const boost::urls::ipv6_address::bytes_type& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // A start of 8 means no run was found, and the length of 1 keeps a single zero piece from being
  // shortened. The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
  // [2001:db8::1:0:0:1].
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its colon, so one more is enough; only a run at
      // the start needs both.
      out += i == 0 ? "::" : ":";
      // One less than the run's length, as the loop's own step moves past its last piece.
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal.
// Values are capped just above 32 bits, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  // An empty part is no number, but "0x" alone is 0, since no digit is left to refuse after the
  // prefix.
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The cap also prevents wrapping on long input: 2^33 times 16 still fits 64 bits, and a capped
    // value stays at the cap whatever digits follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// A domain whose last label is a number is meant as an IPv4 address and must
// parse as one.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is not a label of its own: "127.0.0.1." still ends in the number 1.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail(std::string(kInvalidIpv4));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
  // The last part fills all the bytes the others leave: of four parts it must be below 2^8, of two
  // below 2^24, alone below 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return fail(std::string(kInvalidIpv4));
  std::uint64_t address = numbers.back();
  // The earlier parts take the top bytes in order: "127.1" is 1 + (127 << 24), written 127.0.0.1.
  // The range checks above keep the parts from overlapping.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// UTS #46 processing as the URL Standard asks for it: non-transitional, bidi
// and joiner checks on, hyphen, STD3 and DNS length rules off.
std::optional<std::string> domain_to_ascii(std::string_view name) {
  // Opened by the first caller and shared by later ones. If ICU cannot open it the pointer stays
  // null and every name is refused.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_FAILURE(status) ? nullptr : opened;
  }();
  if (idna == nullptr || name.size() > INT32_MAX / 4) return std::nullopt;
  // Error bits that are let through; the others refuse the name. ICU reports them in info.errors
  // even when the call itself succeeds, so status and errors are both tested below.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(name.size() * 4 + 64, '\0');
  // The second round serves a name whose result does not fit the first buffer: ICU then returns
  // the length it needs, and the call is repeated with that size.
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// "%" is not among these, so the host of a scheme that is not special may keep its escapes.
// is_forbidden_domain_byte adds it, because a domain has been decoded by the time it is checked.
bool is_forbidden_host_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0 || byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ' ||
         std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || byte < 0x20 || byte == '%' || byte == 0x7f;
}

Result<std::string> parse_host(std::string_view text, bool special) {
  // Brackets mean IPv6 under every scheme; the address is written anew, so different spellings of
  // it give the same host.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return fail(std::string(kInvalidIpv6));
    auto address = boost::urls::parse_ipv6_address(text.substr(1, text.size() - 2));
    if (!address) return fail(std::string(kInvalidIpv6));
    return ipv6_text(address->to_bytes());
  }
  if (!special) {
    for (char c : text)
      if (is_forbidden_host_byte(c)) return fail(std::string(kInvalidDomainCharacter));
    return percent_encode(text, "");
  }
  // Decoding comes before the byte check, so an escaped character is judged as what it stands for:
  // "a%2Fb" turns into "a/b" and is refused.
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(text)));
  // A name made only of characters that IDNA drops, such as U+00AD, comes out empty.
  if (!ascii || ascii->empty()) return fail(std::string(kInvalidIdna));
  for (char c : *ascii)
    if (is_forbidden_domain_byte(c)) return fail(std::string(kInvalidDomainCharacter));
  // Tested on the mapped text, so an address typed with full-width digits is read as IPv4 too.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return std::move(*ascii);
}

// A missing port, an empty one ("host:") and the scheme's default all give no value, so these
// spellings serialise alike. Leading zeros are taken: "0080" is 80 and vanishes for http. "+80"
// and "65536" are refused.
Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>();
  const auto parsed = parse_whole_number<std::uint16_t>(text, {.plus_sign = false});
  if (!parsed) return fail(std::string(kInvalidPort));
  const std::uint16_t port = *parsed;
  if (default_port(scheme) == port) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(port);
}

bool is_single_dot(std::string_view segment) {
  // percent_encode keeps existing escapes, so an escaped dot still arrives here as "%2e" or "%2E"
  // and has to be recognised.
  return segment == "." || ascii_lower(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves "." and ".." segments of a path that begins with "/".
std::string remove_dot_segments(std::string_view path) {
  // `path` must not be empty. Skipping the leading "/" keeps it from counting as an empty first
  // segment.
  const auto segments = split(path.substr(1), '/');
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      // At the root there is nothing to remove, and the segment just goes: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      // A dot segment at the end leaves an empty one behind, so the path keeps its final slash:
      // "/a/b/.." gives "/a/".
      if (last) kept.emplace_back();
    } else if (is_single_dot(segments[i])) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string serialise(const ParsedUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    // A password without a username still needs the user part, written ":password@".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";  // keeps the path from reading as an authority
  }
  out += url.path;
  // A query or fragment that is present but empty still writes its mark, so "/a?" and "/a" stay
  // different.
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing controls and spaces go, tabs and line breaks anywhere.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : text.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  std::size_t colon = 0;
  // Only absolute URLs are taken here; a reference without a scheme goes through resolve_url,
  // which adds one from its base.
  if (input.empty() || !is_alpha(input[0])) return fail(std::string(kRelativeWithoutBase));
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':') return fail(std::string(kRelativeWithoutBase));

  ParsedUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string rest = input.substr(colon + 1);
  const bool special = default_port(url.scheme).has_value();
  bool has_authority = false;
  if (special) {
    // Backslashes before the query act as slashes, and any number of slashes
    // may lead to the authority.
    const std::size_t query_start = std::min(rest.find_first_of("?#"), rest.size());
    for (std::size_t i = 0; i < query_start; ++i)
      if (rest[i] == '\\') rest[i] = '/';
    // "http:example.com" and "http:/example.com" both leave "example.com" here, just as the usual
    // two slashes do.
    rest.erase(0, std::min(rest.find_first_not_of('/'), rest.size()));
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.erase(0, 2);
    has_authority = true;
  }

  // This and the pieces cut from it are views into `rest`, which must not change from here on.
  std::string_view remaining = rest;
  if (has_authority) {
    const std::size_t authority_end = std::min(remaining.find_first_of("/?#"), remaining.size());
    const std::string_view authority = remaining.substr(0, authority_end);
    remaining.remove_prefix(authority_end);
    std::string_view host_port = authority;
    // The last "@" ends the user information; earlier ones belong to it and are encoded, so
    // "a@b@host" has the username "a%40b".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      // Only the first ":" separates the two; later ones are part of the password and become
      // "%3A".
      const std::size_t separator = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, separator), "");
      if (separator != std::string_view::npos)
        url.password = percent_encode(userinfo.substr(separator + 1), "");
    }
    // The host ends at the first ":" outside brackets.
    std::size_t host_end = 0;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives the host "[::1]" and
    // the port text "8080".
    for (bool bracket = false; host_end < host_port.size(); ++host_end) {
      const char c = host_port[host_end];
      if (c == '[') bracket = true;
      if (c == ']') bracket = false;
      if (c == ':' && !bracket) break;
    }
    const std::string_view host_text = host_port.substr(0, host_end);
    const bool port_given = host_end < host_port.size();
    if (host_text.empty() && (special || port_given || at != std::string_view::npos))
      return fail(std::string(kEmptyHost));
    auto host = parse_host(host_text, special);
    if (!host) return std::move(host).take_error();
    url.host = std::move(*host);
    auto port = parse_port(port_given ? host_port.substr(host_end + 1) : "", url.scheme);
    if (!port) return std::move(port).take_error();
    url.port = *port;
  }

  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment.
  const std::size_t hash = remaining.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(remaining.substr(hash + 1), ":@/?");
    remaining = remaining.substr(0, hash);
  }
  const std::size_t question = remaining.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(remaining.substr(question + 1), ":@/?", special ? "'" : "");
    remaining = remaining.substr(0, question);
  }
  url.path = percent_encode(remaining, ":@/");
  // After an authority the path is either empty or begins with "/", and an empty one becomes "/"
  // for special schemes. A path such as that of "mailto:a" is opaque and keeps its dots.
  if (url.path.starts_with("/")) {
    url.path = remove_dot_segments(url.path);
  } else if (special) {
    // One character rather than a copied literal: g++ 12 misreads the inlined
    // copy of `= "/"` here as an overlapping memcpy (-Wrestrict).
    url.path.assign(1, '/');
  }

  url.href = serialise(url);
  // The assembled form must meet the URI grammar; what is left to fail here
  // is a host character browsers tolerate and RFC 3986 does not.
  if (!boost::urls::parse_uri(url.href)) return fail(std::string(kInvalidDomainCharacter));
  return url;
}

Result<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference) {
  // The same cleaning as in parse_url, needed here already because the tests below look at the
  // first characters of the reference.
  std::size_t begin = 0, end = reference.size();
  while (begin < end && static_cast<unsigned char>(reference[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(reference[end - 1]) <= 0x20) --end;
  std::string ref;
  for (char c : reference.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') ref += c;

  const bool special = default_port(base.scheme).has_value();
  std::size_t colon = 0;
  if (!ref.empty() && is_alpha(ref[0])) {
    while (colon < ref.size() && (is_alpha(ref[colon]) || is_digit(ref[colon]) ||
                                  ref[colon] == '+' || ref[colon] == '-' || ref[colon] == '.'))
      ++colon;
    if (colon < ref.size() && ref[colon] == ':') {
      // "http:x" against an http base is relative; any other scheme starts over.
      const std::string scheme = ascii_lower(std::string_view(ref).substr(0, colon));
      const std::string_view rest = std::string_view(ref).substr(colon + 1);
      if (!(special && scheme == base.scheme && !rest.starts_with("/") && !rest.starts_with("\\")))
        return parse_url(ref);
      // `rest` is a view into `ref`, so it is copied into a new string before `ref` is
      // overwritten.
      ref = std::string(rest);
    }
  }

  // The first "#" of a parsed `href` starts its fragment, as one in the path or query would have
  // been escaped.
  std::string without_fragment = base.href.substr(0, base.href.find('#'));
  // An opaque base such as "mailto:a" has no folders to resolve against; it can only be given
  // another fragment.
  if (!base.host && !base.path.starts_with("/")) {
    if (ref.starts_with("#")) return parse_url(without_fragment + ref);
    return fail("relative URL with a cannot-be-a-base base");
  }
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // Two leading slashes bring their own authority, so only the scheme is taken from the base.
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1]))
    return parse_url(base.scheme + ":" + ref);

  // Everything up to the path of the base, as text. Its parts are encoded already, and parse_url
  // leaves existing escapes alone, so they come through the second parse unchanged.
  std::string prefix = base.scheme + ":";
  if (base.host) {
    prefix += "//";
    if (!base.username.empty() || !base.password.empty()) {
      prefix += base.username;
      if (!base.password.empty()) prefix += ":" + base.password;
      prefix += '@';
    }
    prefix += *base.host;
    if (base.port) prefix += fmt::format(":{}", *base.port);
  }
  if (!ref.empty() && is_slash(ref[0])) return parse_url(prefix + ref);
  // An empty reference keeps the query of the base, whereas one that begins with "?" replaces it
  // and keeps the path.
  if (ref.empty()) return parse_url(without_fragment);
  if (ref.starts_with("#")) return parse_url(without_fragment + ref);
  if (ref.starts_with("?")) return parse_url(prefix + base.path + ref);
  const std::size_t last_slash = base.path.rfind('/');
  // The base path up to its last "/": "/a/b.html" with "c.png" gives "/a/c.png". Any ".." in the
  // reference is left for parse_url to resolve.
  const std::string folder =
      last_slash == std::string::npos ? "/" : base.path.substr(0, last_slash + 1);
  return parse_url(prefix + folder + ref);
}

UrlOrigin url_origin(const ParsedUrl& url) {
  UrlOrigin origin{url.scheme, url.host.value_or(""), url.port};
  // parse_url drops default ports, so the default is filled in to make the origin complete: https
  // without a port gets 443. Schemes without a default stay without one.
  if (!origin.port) origin.port = default_port(url.scheme);
  return origin;
}

bool is_loopback_ip_host(std::string_view host) {
  // parse_host writes IPv6 addresses in brackets, which are not part of the address Boost parses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->to_bytes()[0] == 127;
  auto v6 = boost::urls::parse_ipv6_address(host);
  return v6 && v6->is_loopback();
}

bool is_allowed_outbound_url(const ParsedUrl& url) {
  if (!url.host || url.host->empty()) return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  // https may go to any host, plain http only to a loopback address. Because parse_url has
  // normalised the host, one typed as "127.1" is seen as 127.0.0.1.
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_ip_host(*url.host));
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split(query, '&')) {
    // Empty pieces give no pair, and a piece without "=" is a name with an empty value: "a=1&&b"
    // gives ("a", "1") and ("b", "").
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    // "+" is turned into a space before the escapes are decoded; the other way round, a "%2B" that
    // stands for a real plus would become a space too.
    const auto decode = [](std::string_view text) {
      std::string plain(text);
      for (char& c : plain)
        if (c == '+') c = ' ';
      return utf8_lossy(percent_decode(plain));
    };
    // Only the first "=" separates, so "x=1=2" has the value "1=2".
    pairs.emplace_back(decode(piece.substr(0, equals)), equals == std::string_view::npos
                                                            ? std::string()
                                                            : decode(piece.substr(equals + 1)));
  }
  return pairs;
}

std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Writes what parse_form_pairs reads back: "a b+c" becomes "a+b%2Bc". A character of several
  // UTF-8 bytes is escaped byte by byte.
  const auto encode = [](std::string_view text, std::string& out) {
    for (char c : text) {
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first one, even if name
    // and value are empty.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

}  // namespace vlmr
