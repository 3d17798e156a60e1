#include "app/workspace_views/audio_sink.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vlmr {
namespace {

snd_pcm_t* handle(void* pcm) { return static_cast<snd_pcm_t*>(pcm); }

// About 100 ms of buffer: short enough that a stop is heard at once, long
// enough that a busy GUI machine does not starve the device.
constexpr unsigned kLatencyMicros = 100000;
constexpr auto kPacedBuffer = std::chrono::microseconds(kLatencyMicros);

}  // namespace

std::string audio_warning(std::string_view why) { return fmt::format("오디오 재생 불가: {}", why); }

Result<std::unique_ptr<PcmSink>> AlsaPcmSink::open_default() {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a stalled device can never hold a stop up.
  int rc = ::snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  // A machine without a sound card or server has no device node to open.
  if (rc == -ENOENT || rc == -ENODEV) return fail(std::string(kNoAudioDevice));
  if (rc < 0) return fail(audio_warning(::snd_strerror(rc)));
  rc = ::snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000,
                            1, kLatencyMicros);
  if (rc < 0) {
    ::snd_pcm_close(pcm);
    return fail(audio_warning(::snd_strerror(rc)));
  }
  return std::unique_ptr<PcmSink>(new AlsaPcmSink(pcm));
}

AlsaPcmSink::~AlsaPcmSink() {
  if (pcm_) ::snd_pcm_close(handle(pcm_));
}

Status AlsaPcmSink::write(const float* samples, std::size_t frames, const std::atomic<bool>& stop) {
  while (frames > 0 && !stop.load()) {
    snd_pcm_sframes_t n = ::snd_pcm_writei(handle(pcm_), samples, frames);
    if (n == -EAGAIN) {
      ::snd_pcm_wait(handle(pcm_), 20);
      continue;
    }
    if (n < 0) {
      // An underrun (the player was paused, or the machine was busy) or a
      // suspend: recover and go on; anything else ends the sound.
      const int rc = ::snd_pcm_recover(handle(pcm_), static_cast<int>(n), 1);
      if (rc < 0) return fail(::snd_strerror(rc));
      continue;
    }
    samples += static_cast<std::size_t>(n) * 2;
    frames -= static_cast<std::size_t>(n);
  }
  return {};
}

void AlsaPcmSink::drain(const std::atomic<bool>& stop) {
  // Polled rather than snd_pcm_drain, which could not be interrupted by a
  // stop.
  while (!stop.load()) {
    const snd_pcm_state_t state = ::snd_pcm_state(handle(pcm_));
    if (state != SND_PCM_STATE_RUNNING) return;
    snd_pcm_sframes_t delay = 0;
    if (::snd_pcm_delay(handle(pcm_), &delay) < 0 || delay <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakePcmSink::~FakePcmSink() {
  const std::lock_guard lock(record_->mutex);
  record_->destroyed = true;
}

Status FakePcmSink::write(const float* samples, std::size_t frames, const std::atomic<bool>& stop) {
  if (frame_rate_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / frame_rate_));
    {
      const std::lock_guard lock(record_->mutex);
      // Only this device's own earlier writes can run dry; the record may
      // outlive an earlier device.
      if (played_until_ != std::chrono::steady_clock::time_point{} && now > played_until_)
        ++record_->underruns;
    }
    // Like the device: a write returns once no more than the buffer's
    // worth of sound is waiting to be played.
    const auto start = std::max(now, played_until_);
    played_until_ = start + length;
    const auto until = played_until_ - kPacedBuffer;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
  }
  const std::lock_guard lock(record_->mutex);
  record_->samples.insert(record_->samples.end(), samples, samples + frames * 2);
  ++record_->writes;
  return {};
}

void FakePcmSink::drain(const std::atomic<bool>& stop) {
  while (frame_rate_ > 0 && !stop.load() && std::chrono::steady_clock::now() < played_until_)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::lock_guard lock(record_->mutex);
  record_->drained = true;
}

}  // namespace vlmr
