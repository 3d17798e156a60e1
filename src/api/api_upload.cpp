/*
 * Receives a multipart upload in pieces, writes its files to a folder of its own, and hands files
 * and form fields to the conversion. Body bytes enter through feed(), whose reader calls back into
 * begin_part, part_data and end_part, which share the state of the current part. A callback that
 * refuses stores the reply in `refusal_` and returns false; later calls to feed() and finish()
 * return that reply. finish() comes last and passes the folder to the task.
 */
#include "api/api_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/api_options.h"
#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool is_unsafe_upload_name(std::string_view name) {
  // The count of 3 keeps the NUL in the set; built from the literal alone, the view would end
  // before it.
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

std::variant<SlotPermit, ApiReply> admit_upload(const ApiState& state,
                                                std::optional<std::string_view> content_length) {
  auto permit = state.upload_slots->try_take();
  if (!permit) {
    auto reply = api_error_response(503, "Two uploads are already running");
    reply.close = true;
    return reply;
  }
  if (content_length) {
    // A length that is no number is the HTTP reader's to refuse, not this one's.
    const auto length =
        parse_decimal<std::uint64_t>(*content_length, {.max = state.upload_limits.request_bytes});
    // Only an overflow is refused here; a missing length passes too. Returning destroys `permit`,
    // which gives the slot back.
    if (std::holds_alternative<DecimalError>(length) &&
        std::get<DecimalError>(length) == DecimalError::Overflow) {
      auto reply = api_error_response(413, "Upload request is too large");
      reply.close = true;
      return reply;
    }
  }
  return std::move(*permit);
}

std::variant<std::unique_ptr<UploadSession>, ApiReply> UploadSession::start(
    const ApiState& state, std::string_view boundary) {
  std::error_code error;
  // Resolved again for each upload, so a link put here after startup is followed and refused if it
  // leads outside the root.
  const fs::path uploads = fs::canonical(state.root / "uploads", error);
  if (error || !path_within(uploads, state.root))
    return api_error_response(403, "Upload root escaped configured directory");
  auto folder = create_unique_dir(uploads, "request_");
  if (!folder) return api_error_response(500, folder.error());
  return std::unique_ptr<UploadSession>(
      new UploadSession(state, boundary, ScopedFolder(std::move(*folder))));
}

UploadSession::UploadSession(const ApiState& state, std::string_view boundary, ScopedFolder folder)
    : state_(state), reader_(boundary), folder_(std::make_unique<ScopedFolder>(std::move(folder))) {
  // The callbacks hold `this`, so the session must keep its address; it is handed out by
  // unique_ptr and cannot be copied or moved.
  sink_.part_begin = [this](const PartHeaders& headers) { return begin_part(headers); };
  sink_.part_data = [this](std::string_view bytes) { return part_data(bytes); };
  sink_.part_end = [this] { return end_part(); };
}

UploadSession::~UploadSession() { close_file(); }

void UploadSession::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UploadSession::begin_part(const PartHeaders& headers) {
  const UploadLimits& limits = state_.upload_limits;
  if (headers.filename) {
    if (headers.name != "files" || files_.size() >= limits.files) {
      refusal_ = api_error_response(400, "Expected at most 256 files fields");
      return false;
    }
    if (is_unsafe_upload_name(*headers.filename)) {
      refusal_ = api_error_response(400, "Unsafe upload filename");
      return false;
    }
    const fs::path path = folder_->path() / *headers.filename;
    // O_EXCL refuses a second file of the same name in this request instead of overwriting the
    // first; O_CLOEXEC keeps the descriptor out of programs executed meanwhile.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      refusal_ = api_error_response(400, last_io_error_text(path));
      return false;
    }
    in_file_ = true;
    file_bytes_ = 0;
    files_.push_back(path.native());
    return true;
  }
  // Counted before the test: with a limit of 128, the 129th field is refused.
  if (++fields_ > limits.fields) {
    refusal_ = api_error_response(413, "Too many form fields");
    return false;
  }
  in_file_ = false;
  field_name_ = headers.name;
  field_.clear();
  return true;
}

bool UploadSession::part_data(std::string_view bytes) {
  if (in_file_) {
    file_bytes_ += bytes.size();
    if (file_bytes_ > state_.upload_limits.file_bytes) {
      refusal_ = api_error_response(413, "File exceeds 200 GiB");
      return false;
    }
    if (auto written = write_all(fd_, bytes); !written) {
      refusal_ = api_error_response(500, written.error());
      return false;
    }
    return true;
  }
  if (field_.size() + bytes.size() > state_.upload_limits.field_bytes) {
    refusal_ = api_error_response(413, "Form field exceeds 64 KiB");
    return false;
  }
  field_.append(bytes);
  return true;
}

bool UploadSession::end_part() {
  if (in_file_) {
    // Forgotten before the close, so close_file() cannot close the same number again after another
    // open has reused it. A failed close can report a late write error, so it refuses the upload.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      refusal_ = api_error_response(500, last_io_error_text());
      return false;
    }
    return true;
  }
  // Checked on the whole field, since a multi-byte character may be split between two calls of
  // part_data.
  if (!is_valid_utf8(field_)) {
    refusal_ = utf8_error_response(field_);
    return false;
  }
  if (options_.contains(field_name_)) {
    refusal_ = api_error_response(400, "Duplicate form field");
    return false;
  }
  options_[field_name_] = std::move(field_);
  field_.clear();
  return true;
}

std::optional<ApiReply> UploadSession::feed(std::string_view bytes) {
  if (refusal_) return refusal_;
  if (reader_.feed(bytes, sink_)) return std::nullopt;
  close_file();
  // An empty `refusal_` here means the reader itself rejected the body, not a callback.
  if (!refusal_) refusal_ = multipart_error_response(400);
  refusal_->close = true;
  return refusal_;
}

ApiDecision UploadSession::finish() {
  if (refusal_) return *refusal_;
  if (!reader_.complete()) return multipart_error_response(400);
  if (files_.empty()) return api_error_response(400, "파일이 업로드되지 않았습니다.");
  // The task owns the folder from here and removes it when it ends.
  std::shared_ptr<ScopedFolder> folder(folder_.release());
  // The closure holds its own state, files and options, so it does not need the session to stay
  // alive. Its copies share `folder`, which is removed with the last of them, even if the task
  // never runs. From here `folder_` is null and folder() must not be called.
  return admit_operation(
      state_, 400,
      [state = state_, files = files_, options = options_, folder](
          const CancelFlag& cancel, const ProgressSender& progress) -> Result<Json> {
        auto result = api_options_to_cli_args(state, "convert", files, options, cancel, progress);
        if (result && result->is_object()) (*result)["message"] = "변환 성공!";
        return result;
      });
}

}  // namespace vlmr
