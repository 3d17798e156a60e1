#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/result.h"

namespace vlmr {

// Serialises without ever throwing: text that is not valid UTF-8 (paths may
// hold any bytes) is written with replacement characters. indent < 0 gives
// the compact form.
std::string dump_json(const nlohmann::json& value, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// Key orders for objects stored under given member names: (member name,
// its object's keys in the order to write them).
using MemberOrders = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// Writes like dump_json, except that an object stored under one of the
// named members lists the given keys first, in that order (others follow in
// byte order). For records with a declared key order inside a result whose
// other objects keep byte order.
std::string dump_json_in_member_order(const nlohmann::json& value, int indent,
                                      const MemberOrders& orders);

// Parses one document; errors read "{message} at line {} column {}".
// Records reject a key given twice in any object ("duplicate field `{}`").
Result<nlohmann::json> parse_json(std::string_view text, bool reject_duplicate_keys = false);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                  bool reject_duplicate_keys = false);

// The member `key` of an object; nothing when `value` is no object or has no
// such member (a null member is returned as it is).
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
// The same, a null member counting as absent (tools write null for "none").
const nlohmann::json* json_non_null_member(const nlohmann::json& value, std::string_view key);
// Where the first `offset` bytes of `text` end, as JSON errors count: the
// line, from 1, and how many bytes of that line they hold. An offset past
// the end counts the whole text.
struct JsonPosition {
  std::size_t line = 1;
  std::size_t before = 0;
};
JsonPosition json_position_of(std::string_view text, std::size_t offset);
// "{message} at line {} column {}" for a fault found after `consumed` bytes
// of `text` (the line and column of the last byte read).
std::string json_error_at(std::string_view message, std::string_view text, std::size_t consumed);
// A fault in the data of a whole parsed document (a missing field, a wrong
// type), placed where a streaming reader finds it: at the document's last
// byte.
std::string json_data_error_text(std::string_view message, std::string_view text);
// A parser fault of nlohmann's reader in that form, without its prefix.
std::string json_parse_error_text(std::string_view text, const nlohmann::json::parse_error& e);

// How a record reader's errors name a value it found: "null", "boolean
// `true`", "integer `5`", "floating point `1.0`", "string \"x\"",
// "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

// The type error of a record reader: "invalid type: {found}, expected {}".
std::string json_invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace vlmr
