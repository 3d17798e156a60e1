#pragma once

// Where preview sound goes: a blocking sink of interleaved stereo 32-bit
// float frames at 48 kHz. The real one is ALSA's "default" device; tests use
// the recording fake.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vlmr {

// The status line's note when there is no sound device at all (no card, no
// sound server), in place of the system's bare error text.
inline constexpr std::string_view kNoAudioDevice = "오디오 장치를 찾을 수 없습니다";

// "오디오 재생 불가: {why}": the status line's note on why there is no sound.
std::string audio_warning(std::string_view why);

class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Plays `frames` frames (2 × frames samples); waits while the device is
  // full, but returns early once `stop` is set. An error text ends the sound.
  virtual Status write(const float* samples, std::size_t frames, const std::atomic<bool>& stop) = 0;
  // Waits until what was written has been played, or until `stop` is set.
  virtual void drain(const std::atomic<bool>& stop) = 0;
};

// The "default" ALSA playback device, float stereo 48 kHz interleaved.
class AlsaPcmSink : public PcmSink {
 public:
  // When the device cannot be opened or set up, the status line's note:
  // kNoAudioDevice when there is none, else `audio_warning` of ALSA's text.
  static Result<std::unique_ptr<PcmSink>> open_default();
  ~AlsaPcmSink() override;
  Status write(const float* samples, std::size_t frames, const std::atomic<bool>& stop) override;
  void drain(const std::atomic<bool>& stop) override;

 private:
  explicit AlsaPcmSink(void* pcm) : pcm_(pcm) {}
  void* pcm_;  // snd_pcm_t, kept out of this header
};

// Records what is played. With a frame rate, writes are paced like the real
// device (a write returns once at most 100 ms of sound waits to be played),
// and a write that comes after the device ran dry counts as an underrun.
class FakePcmSink : public PcmSink {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<float> samples;
    std::size_t writes = 0;
    std::size_t underruns = 0;
    bool drained = false;
    bool destroyed = false;
  };

  explicit FakePcmSink(std::shared_ptr<Record> record, double paced_frame_rate = 0)
      : record_(std::move(record)), frame_rate_(paced_frame_rate) {}
  ~FakePcmSink() override;
  Status write(const float* samples, std::size_t frames, const std::atomic<bool>& stop) override;
  void drain(const std::atomic<bool>& stop) override;

 private:
  std::shared_ptr<Record> record_;
  double frame_rate_;
  std::chrono::steady_clock::time_point played_until_{};
};

}  // namespace vlmr
