#pragma once

// POST /convert: media files sent in a multipart form, stored in a request
// folder under root/uploads, converted, and removed again.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api_replies.h"
#include "api/api_routes.h"
#include "api/api_state.h"
#include "api/multipart.h"
#include "files/file_publish.h"

namespace vlmr {

// Empty, ".", "..", or holding "/", "\" or NUL.
bool is_unsafe_upload_name(std::string_view name);

// The checks before any body byte is read: the upload slot and the
// declared length. The permit is held for the whole request.
std::variant<SlotPermit, ApiReply> admit_upload(const ApiState& state,
                                                std::optional<std::string_view> content_length);

// One upload being received. Destroying it removes the request folder with
// every file in it, unless the conversion task has taken the folder over.
class UploadSession {
 public:
  static std::variant<std::unique_ptr<UploadSession>, ApiReply> start(const ApiState& state,
                                                                      std::string_view boundary);
  UploadSession(const UploadSession&) = delete;
  UploadSession& operator=(const UploadSession&) = delete;
  ~UploadSession();

  // The next body bytes; a refusal ends the upload.
  std::optional<ApiReply> feed(std::string_view bytes);
  // The body has ended: the conversion admitted (media slot, cancel flag,
  // task owning the request folder), or the refusal.
  ApiDecision finish();

  const std::filesystem::path& folder() const { return folder_->path(); }

 private:
  UploadSession(const ApiState& state, std::string_view boundary, ScopedFolder folder);
  bool begin_part(const PartHeaders& headers);
  bool part_data(std::string_view bytes);
  bool end_part();
  void close_file();

  ApiState state_;
  MultipartReader reader_;
  MultipartSink sink_;
  std::unique_ptr<ScopedFolder> folder_;
  std::optional<ApiReply> refusal_;
  std::vector<std::string> files_;
  nlohmann::json options_ = nlohmann::json::object();
  std::size_t fields_ = 0;
  // The part being read.
  bool in_file_ = false;
  int fd_ = -1;
  std::uint64_t file_bytes_ = 0;
  std::string field_name_;
  std::string field_;
};

}  // namespace vlmr
