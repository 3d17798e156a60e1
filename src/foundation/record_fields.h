#pragma once

// Reads the members of one JSON record in declared order. The first failure
// ("missing field `x`", a type error) is kept and later reads do nothing, so
// a record reader is a plain list of reads followed by `finish`. A record
// given a name may also be written as an array of its members in declared
// order, read through `member`.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json_io.h"
#include "foundation/result.h"

namespace vlmr {

class RecordFields {
 public:
  explicit RecordFields(const nlohmann::json& object) : object_(object) {}
  // `record` names the record in the error of a value that is neither an
  // object nor an array ("struct Identity").
  RecordFields(const nlohmann::json& value, std::string_view record)
      : object_(value), record_(record) {}

  // The member `key`, or of an array record the element at `position`;
  // nothing once a read has failed.
  const nlohmann::json* member(std::size_t position, std::string_view key) {
    if (error_) return nullptr;
    if (object_.is_object() || record_.empty()) {
      auto it = object_.find(key);
      if (it != object_.end()) return &*it;
      refuse(fmt::format("missing field `{}`", key));
    } else if (object_.is_array()) {
      if (position < object_.size()) return &object_[position];
      refuse(fmt::format("invalid length {}, expected {}", object_.size(), record_));
    } else {
      refuse(json_invalid_type_text(object_, record_));
    }
    return nullptr;
  }
  // The first failure, once there is one.
  const std::optional<Error>& failure() const { return error_; }

  void text(const char* key, std::string& out) {
    if (const nlohmann::json* v = required(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        refuse(json_invalid_type_text(*v, "a string"));
      }
    }
  }
  void path(const char* key, std::filesystem::path& out) {
    std::string value;
    text(key, value);
    if (!error_) out = std::move(value);
  }
  void boolean(const char* key, bool& out) {
    if (const nlohmann::json* v = required(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        refuse(json_invalid_type_text(*v, "a boolean"));
      }
    }
  }
  // Non-negative integers up to `max`.
  void unsigned_integer(const char* key, std::uint64_t max, std::uint64_t& out) {
    const nlohmann::json* v = required(key);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) {
      out = v->get<std::uint64_t>();
    } else if (v->is_number_integer()) {
      refuse(fmt::format("invalid value: integer `{}`, expected {}", v->dump(),
                         max == UINT32_MAX ? "u32" : "u64"));
    } else {
      refuse(json_invalid_type_text(*v, max == UINT32_MAX ? "u32" : "u64"));
    }
  }
  void u32(const char* key, std::uint32_t& out) {
    std::uint64_t value = 0;
    unsigned_integer(key, UINT32_MAX, value);
    if (!error_) out = static_cast<std::uint32_t>(value);
  }
  void u64(const char* key, std::uint64_t& out) { unsigned_integer(key, UINT64_MAX, out); }
  // Absent and null both read as nothing.
  void optional_text(const char* key, std::optional<std::string>& out) {
    if (present(key)) {
      out.emplace();
      text(key, *out);
    }
  }
  void optional_u32(const char* key, std::optional<std::uint32_t>& out) {
    if (present(key)) {
      out.emplace();
      u32(key, *out);
    }
  }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return std::move(*error_);
    return record;
  }

 private:
  bool present(const char* key) const {
    auto it = object_.find(key);
    return !error_ && it != object_.end() && !it->is_null();
  }
  const nlohmann::json* required(const char* key) { return member(0, key); }
  void refuse(std::string text) { error_ = fail(std::move(text)); }

  const nlohmann::json& object_;
  std::string_view record_;
  std::optional<Error> error_;
};

}  // namespace vlmr
