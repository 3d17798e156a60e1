#pragma once

// The stand-in yt-dlp and what the reference tests read back from it; the
// progress readers and generated media come with the media fixtures.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/progress.h"
#include "media/media_fixtures.h"
#include "test_support.h"

namespace vlmr::testing {

inline const std::filesystem::path kFakeYtDlp =
    std::filesystem::path(VLMR_TEST_FAKES) / "fake-yt-dlp";

// Points yt-dlp resolution at the stand-in, in a private data folder, with
// its argument log in `dir`; the mode and the other stand-in settings are
// set by the test with ScopedEnv.
class FakeYtDlpEnv {
 public:
  explicit FakeYtDlpEnv(const TempDir& dir)
      : log_(dir / "ytdlp-args.log"), isolated_(dir / "state") {
    env_.push_back(std::make_unique<ScopedEnv>("VLMR_YT-DLP", kFakeYtDlp.string()));
    env_.push_back(std::make_unique<ScopedEnv>("VLMR_FAKE_YTDLP_LOG", log_.string()));
    for (const char* name :
         {"VLMR_FAKE_YTDLP_MODE", "VLMR_FAKE_YTDLP_VERSION", "VLMR_FAKE_YTDLP_JSON",
          "VLMR_FAKE_YTDLP_DURATION", "VLMR_FAKE_YTDLP_ERROR", "VLMR_FAKE_STARTED"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  // The argument lists of the stand-in's calls (version probes excluded),
  // oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all(1);
    std::string text = read_file(log_);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (line == "--end--") {
        all.emplace_back();
      } else {
        all.back().push_back(std::move(line));
      }
    }
    all.pop_back();
    return all;
  }

 private:
  std::filesystem::path log_;
  IsolatedMediaTools isolated_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Every event a job sent, gathered while it runs.
class EventLog {
 public:
  EventLog() {
    auto [sender, receiver] = progress_channel();
    sender_ = std::move(sender);
    receiver_ = std::make_unique<ProgressReceiver>(std::move(receiver));
  }
  const ProgressSender& sender() const { return sender_; }

  // Closes the sending side and returns everything sent.
  std::vector<ProgressEvent> finish() {
    sender_ = ProgressSender();
    std::vector<ProgressEvent> events;
    while (auto event = receiver_->recv()) events.push_back(std::move(*event));
    return events;
  }

 private:
  ProgressSender sender_;
  std::unique_ptr<ProgressReceiver> receiver_;
};

inline std::vector<std::string> stages(const std::vector<ProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* stage = std::get_if<event::Stage>(&e)) out.push_back(stage->text);
  return out;
}

inline std::vector<std::string> log_lines(const std::vector<ProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* log = std::get_if<event::Log>(&e)) out.push_back(log->line);
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vlmr::testing
