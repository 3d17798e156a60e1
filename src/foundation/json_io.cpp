/*
 * Turns JSON text into nlohmann values and back, and words the errors met on the way. Both parse
 * functions run the same template, which turns exceptions into failed results, so callers see a
 * message rather than a throw. Error positions come from one byte count over the text, which the
 * parse and data error texts then turn into a column. Writing goes through the library's dump,
 * except where chosen objects need their own key order; there a recursive writer lays out the
 * containers and leaves the leaves to dump.
 */
#include "foundation/json_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {
namespace {

// Thrown from inside the parser callback to stop the parse at the repeated key. It doesn't derive
// from std::exception, so it needs its own handler in parse_impl.
struct DuplicateKey {
  std::string key;
};

template <class Json>
Result<Json> parse_impl(std::string_view text, bool reject_duplicate_keys) {
  // One set of seen keys per object still open, innermost last. Thus {"a":{"a":1}} passes, since
  // the two keys land in different sets, while {"a":1,"a":2} fails at the second insert.
  std::vector<std::set<std::string>> open_objects;
  typename Json::parser_callback_t callback = nullptr;
  if (reject_duplicate_keys) {
    callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) {
        open_objects.emplace_back();
      } else if (event == E::object_end) {
        if (!open_objects.empty()) open_objects.pop_back();
      } else if (event == E::key && !open_objects.empty()) {
        // At a key event the parsed value is the key itself, as a string.
        auto key = parsed.template get<std::string>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
      }
      // False would make the parser drop the value.
      return true;
    };
  }
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::parse_error& e) {
    // Must come before the std::exception handler, which would otherwise take parse errors too and
    // lose their position.
    return fail(json_parse_error_text(text, e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

JsonPosition json_position_of(std::string_view text, std::size_t offset) {
  JsonPosition at;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.before = 0;
    } else {
      ++at.before;
    }
  }
  return at;
}

std::string json_error_at(std::string_view message, std::string_view text, std::size_t consumed) {
  const JsonPosition at = json_position_of(text, consumed);
  // With nothing consumed, or a line break as the last byte, the count is 0; the column is then
  // raised to 1.
  return json_error_text(message, at.line, std::max<std::size_t>(at.before, 1));
}

std::string json_data_error_text(std::string_view message, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                     text[end - 1] == '\t'))
    --end;
  return json_error_at(message, text, end);
}

// nlohmann reports a byte offset; the line and column come from the text.
std::string json_parse_error_text(std::string_view text, const nlohmann::json::parse_error& e) {
  std::string message = e.what();
  // Drop the library's "[json.exception...] parse error at line L, column C: "
  // prefix; the position is written in the system's own form.
  if (auto pos = message.find(": ");
      pos != std::string::npos && message.find("parse error") != std::string::npos)
    message = message.substr(pos + 2);
  // The library's byte is counted from 1, so one less gives the bytes before it; byte 6 of a
  // single line becomes column 6.
  const JsonPosition at = json_position_of(text, e.byte == 0 ? 0 : e.byte - 1);
  return json_error_text(message, at.line, at.before + 1);
}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // 1.0 formats as "1" and gains ".0"; 1e+30 has an "e", and "nan" and "inf" an "n", so these
      // stay as they are.
      std::string text = fmt::format("{}", v.get<double>());
      // A float is told apart from an integer even when it has no fraction.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string:
      return fmt::format("string \"{}\"", utf8_lossy(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "map";
}

// The pointer refers into `value`, so it holds only while that value lives and the member stays in
// place.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* json_non_null_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = json_member(value, key);
  return member && !member->is_null() ? member : nullptr;
}

std::string json_invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string dump_json(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// `order` applies to this object alone and is chosen by the caller from the member name; null
// means plain byte order.
void write_in_member_order(const nlohmann::json& value, int indent, int depth,
                           const std::vector<std::string_view>* order, const MemberOrders& orders,
                           std::string& out) {
  const auto line_break = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (value.is_object() && !value.empty()) {
    // Listed keys that exist come first, then the rest. With order b, x and members a, b, c the
    // result is b, a, c.
    std::vector<std::string> keys;
    if (order)
      for (std::string_view key : *order)
        if (value.contains(key)) keys.emplace_back(key);
    for (const auto& [key, member] : value.items())
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ',';
      line_break(depth + 1);
      // Dumping the key as a JSON string supplies its quotes and escapes.
      out += dump_json(nlohmann::json(keys[i]));
      out += indent < 0 ? ":" : ": ";
      // Names match at any depth; if a name is listed twice, the later entry wins.
      const std::vector<std::string_view>* child = nullptr;
      for (const auto& [name, keys_in_order] : orders)
        if (name == keys[i]) child = &keys_in_order;
      write_in_member_order(value.at(keys[i]), indent, depth + 1, child, orders, out);
    }
    line_break(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      line_break(depth + 1);
      // Array elements have no member name, so objects directly inside a named array keep byte
      // order.
      write_in_member_order(value[i], indent, depth + 1, nullptr, orders, out);
    }
    line_break(depth);
    out += ']';
  } else {
    // Empty containers also end here and stay "{}" or "[]" without a line break.
    out += dump_json(value);
  }
}

}  // namespace

std::string dump_json_in_member_order(const nlohmann::json& value, int indent,
                                      const MemberOrders& orders) {
  std::string out;
  write_in_member_order(value, indent, 0, nullptr, orders, out);
  return out;
}

Result<nlohmann::json> parse_json(std::string_view text, bool reject_duplicate_keys) {
  return parse_impl<nlohmann::json>(text, reject_duplicate_keys);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                  bool reject_duplicate_keys) {
  return parse_impl<nlohmann::ordered_json>(text, reject_duplicate_keys);
}

}  // namespace vlmr
