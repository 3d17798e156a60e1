#include "tools/tool_repair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerFile = "active.json";
constexpr std::string_view kLockFile = "repair.lock";
constexpr std::string_view kBadPointerFile = "도구 활성화 기록이 올바르지 않습니다.";
constexpr std::string_view kUnsupportedPointer = "지원하지 않는 도구 활성화 기록입니다.";
constexpr std::string_view kNoGeneration = "도구 폴더가 없습니다.";

using Json = nlohmann::json;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", value.type_name(), expected));
}

Result<std::optional<std::string>> read_optional_id(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<Pointer> pointer_from_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Pointer");
  Pointer pointer;
  auto schema = value.find("schema");
  if (schema == value.end()) return fail("missing field `schema`");
  if (schema->is_number_integer() &&
      (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > UINT32_MAX))
    return fail(fmt::format("invalid value: integer `{}`, expected u32", schema->dump()));
  if (!schema->is_number_unsigned()) return invalid_type(*schema, "u32");
  pointer.schema = static_cast<std::uint32_t>(schema->get<std::uint64_t>());

  auto platform = value.find("platform");
  if (platform == value.end()) return fail("missing field `platform`");
  if (!platform->is_string()) return invalid_type(*platform, "a string");
  pointer.platform = platform->get<std::string>();

  auto generation = read_optional_id(value, "generation");
  if (!generation) return std::move(generation).take_error();
  pointer.generation = std::move(*generation);
  auto previous = read_optional_id(value, "previous");
  if (!previous) return std::move(previous).take_error();
  pointer.previous = std::move(*previous);
  return pointer;
}

bool optional_id_is_safe(const std::optional<std::string>& id) {
  return !id || is_safe_generation_id(*id);
}

// Reads the whole pointer file through a descriptor that cannot follow a
// link swapped in after the caller's check, and never more than the limit.
Result<std::string> read_pointer_text(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kBadPointerFile));
    return fail(last_io_error_text());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kBadPointerFile));
  }
  auto text = read_up_to(fd, kMaxPointerBytes);
  ::close(fd);
  if (!text) return std::move(text).take_error();
  if (text->size() > kMaxPointerBytes) return fail(std::string(kBadPointerFile));
  return std::move(*text);
}

template <class J>
J receipt_json(const RepairReceipt& receipt) {
  J tools = J::array();
  for (const auto& health : receipt.tools) {
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      tools.push_back(health_to_ordered(health));
    } else {
      tools.push_back(health_to_value(health));
    }
  }
  J out = J::object();
  out["action"] = receipt.action;
  out["generation"] = receipt.generation ? J(*receipt.generation) : J(nullptr);
  out["previous"] = receipt.previous ? J(*receipt.previous) : J(nullptr);
  out["installed"] = receipt.installed;
  out["tools"] = std::move(tools);
  return out;
}

}  // namespace

bool is_safe_generation_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id)
    if (!is_id_byte(c)) return false;
  return true;
}

fs::path tool_store_dir(const fs::path& data_dir) { return data_dir / "tool-repair" / "linux"; }

Result<ToolRepairLock> lock_tool_repair(const fs::path& store_dir) {
  std::error_code error;
  fs::create_directories(store_dir, error);
  if (error) return fail(io_error_text(error));

  LockOptions options;
  options.mode = 0666;
  LockOutcome outcome = lock_file(store_dir / kLockFile, options);
  if (outcome.taken()) return std::move(outcome.lock);
  switch (outcome.failure.reason) {
    case LockRefusal::kUnsafe:
      return fail("안전하지 않은 도구 잠금 파일입니다.");
    case LockRefusal::kError:
      return fail(std::move(outcome.failure.text));
    case LockRefusal::kBusy:
    case LockRefusal::kCancelled:
      break;
  }
  return fail("다른 도구 복구 작업이 실행 중입니다.");
}

Result<std::optional<Pointer>> read_active_pointer(const fs::path& store_dir) {
  const fs::path file = store_dir / kPointerFile;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Pointer>();
    return fail(last_io_error_text());
  }
  if (::lstat(file.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPointerBytes))
    return fail(std::string(kBadPointerFile));

  auto text = read_pointer_text(file);
  if (!text) return std::move(text).take_error();
  auto value = parse_json(*text, /*reject_duplicate_keys=*/true);
  if (!value) return std::move(value).take_error();
  auto pointer = pointer_from_value(*value);
  if (!pointer) return std::move(pointer).take_error();

  if (pointer->schema != 1 || pointer->platform != "linux" ||
      !optional_id_is_safe(pointer->generation) || !optional_id_is_safe(pointer->previous))
    return fail(std::string(kUnsupportedPointer));
  return std::optional<Pointer>(std::move(*pointer));
}

Status write_active_pointer(const fs::path& store_dir, const Pointer& pointer) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["schema"] = pointer.schema;
  value["platform"] = pointer.platform;
  value["generation"] = pointer.generation ? nlohmann::ordered_json(*pointer.generation) : nullptr;
  value["previous"] = pointer.previous ? nlohmann::ordered_json(*pointer.previous) : nullptr;
  return write_file_atomic(store_dir / kPointerFile, dump_json(value, 2), 0600);
}

Result<fs::path> generation_dir(const fs::path& store_dir, std::string_view id) {
  if (!is_safe_generation_id(id)) return fail("안전하지 않은 도구 폴더입니다.");
  fs::path folder = store_dir / id;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    // A deleted generation is the common case and deserves the plain text.
    if (errno == ENOENT) return fail(std::string(kNoGeneration));
    return fail(last_io_error_text());
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kNoGeneration));
  return folder;
}

std::optional<fs::path> active_generation_dir(const fs::path& data_dir) {
  const fs::path store = tool_store_dir(data_dir);
  auto pointer = read_active_pointer(store);
  if (!pointer || !*pointer || !(*pointer)->generation) return std::nullopt;
  auto folder = generation_dir(store, *(*pointer)->generation);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::optional<fs::path> find_repaired_tool(std::string_view name) {
  if (!is_media_tool_name(name)) return std::nullopt;
  auto folder = active_generation_dir(state_dir());
  if (!folder) return std::nullopt;
  fs::path tool = *folder / name;
  struct stat st;
  if (::lstat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return tool;
}

Status write_repair_receipt(int fd, const RepairReceipt& receipt) {
  return write_all(fd, dump_json(receipt_json<nlohmann::ordered_json>(receipt), 2));
}

nlohmann::json repair_receipt_to_value(const RepairReceipt& receipt) {
  return receipt_json<Json>(receipt);
}

}  // namespace vlmr
