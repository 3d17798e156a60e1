#include "api/json_body_shares.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vlmr {

namespace asio = boost::asio;

std::uint64_t ParsedJsonEstimate::string_cost(bool as_key) const {
  const std::uint64_t block = string_length_ > kParsedShortText ? kParsedLongTextBytes : 0;
  return as_key ? block : kParsedStringBytes + block;
}

void ParsedJsonEstimate::add(std::string_view piece) {
  text_ += piece.size();
  for (char c : piece) {
    if (in_string_) {
      // Escapes only ever shorten the text held.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        string_ended_ = true;
        continue;
      }
      ++string_length_;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (string_ended_) {
      parsed_ += string_cost(c == ':');
      string_ended_ = false;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        string_length_ = 0;
        break;
      case ',':
      case ':':
        parsed_ += kParsedNodeBytes;
        break;
      case '[':
        parsed_ += kParsedNodeBytes + kParsedArrayBytes;
        break;
      case '{':
        parsed_ += kParsedNodeBytes + kParsedObjectBytes;
        break;
      default:
        break;
    }
  }
}

std::uint64_t ParsedJsonEstimate::bytes() const {
  // A string not yet ended, or not yet told a key, counts as a value.
  const bool open = in_string_ || string_ended_;
  return text_ + parsed_ + (open ? string_cost(false) : 0);
}

std::uint64_t parsed_json_estimate(std::string_view text) {
  ParsedJsonEstimate estimate;
  estimate.add(text);
  return estimate.bytes();
}

bool JsonBodyShares::ask(JsonBodyReservation& share, std::uint64_t bytes,
                         const std::shared_ptr<Waiter>& waiter, std::uint64_t text_whole) {
  bytes = std::min(bytes, kJsonBodiesHeld);
  std::lock_guard lock(mutex_);
  const std::uint64_t holding = share.held() ? share.bytes() : 0;
  if (bytes <= holding) return true;
  waiter->wanted = bytes;
  waiter->holding = holding;
  waiter->whole = std::clamp(text_whole, bytes, kJsonBodiesHeld);
  using Queue = Waiter::Queue;
  waiter->queue = holding == 0 ? Queue::Arriving : text_whole > 0 ? Queue::Reading : Queue::Parsing;
  queue_of(waiter->queue).push_back(waiter);
  park(*waiter, true);
  grant_waiting();
  return take(share, *waiter);
}

bool JsonBodyShares::ask_small(JsonBodyReservation& share, std::uint64_t length,
                               const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (share.held()) return true;
  waiter->wanted = std::min(length, kSmallBodiesReserve);
  waiter->holding = 0;
  waiter->whole = waiter->wanted;
  waiter->queue = Waiter::Queue::Small;
  small_.push_back(waiter);
  grant_small_waiting();
  return take(share, *waiter);
}

bool JsonBodyShares::others_waiting(const JsonBodyReservation& share) {
  std::lock_guard lock(mutex_);
  // A reserve more than half taken is as good as waited for: the next
  // small bodies would find it full.
  if (share.small_) return !small_.empty() || small_held_ > kSmallBodiesReserve / 2;
  return !growing_.empty() || !reading_.empty() || !arriving_.empty();
}

bool JsonBodyShares::take(JsonBodyReservation& share, Waiter& waiter) {
  if (!waiter.granted) return false;
  share.shares_ = this;
  share.bytes_ = waiter.wanted;
  share.small_ = waiter.queue == Waiter::Queue::Small;
  waiter.granted = false;
  waiter.wanted = 0;
  return true;
}

bool JsonBodyShares::taken(JsonBodyReservation& share, Waiter& waiter) {
  std::lock_guard lock(mutex_);
  return take(share, waiter);
}

void JsonBodyShares::give_up(JsonBodyReservation& share, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto& queue = queue_of(waiter->queue);
  if (auto found = std::find(queue.begin(), queue.end(), waiter); found != queue.end()) {
    queue.erase(found);
    park(*waiter, false);
  }
  take(share, *waiter);
  grant_waiting();
  grant_small_waiting();
}

void JsonBodyShares::give_back(std::uint64_t bytes, bool small) {
  std::lock_guard lock(mutex_);
  if (small) {
    small_held_ -= bytes;
    grant_small_waiting();
    return;
  }
  held_ -= bytes;
  grant_waiting();
}

void JsonBodyShares::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto* queue : {&growing_, &reading_, &arriving_, &small_})
    for (auto& waiter : *queue) wake(waiter);
}

bool JsonBodyShares::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

JsonBodyShares::Counts JsonBodyShares::counts() {
  std::lock_guard lock(mutex_);
  return Counts{.held = held_,
                .small_held = small_held_,
                .parked = parked_ + reading_parked_,
                .waiting = growing_.size() + reading_.size() + arriving_.size() + small_.size()};
}

std::deque<std::shared_ptr<JsonBodyShares::Waiter>>& JsonBodyShares::queue_of(Waiter::Queue queue) {
  switch (queue) {
    case Waiter::Queue::Parsing:
      return growing_;
    case Waiter::Queue::Reading:
      return reading_;
    case Waiter::Queue::Small:
      return small_;
    case Waiter::Queue::Arriving:
      break;
  }
  return arriving_;
}

void JsonBodyShares::park(const Waiter& waiter, bool parked) {
  // A first or small share holds nothing while it waits.
  std::uint64_t* held = waiter.queue == Waiter::Queue::Parsing   ? &parked_
                        : waiter.queue == Waiter::Queue::Reading ? &reading_parked_
                                                                 : nullptr;
  if (held != nullptr) *held = parked ? *held + waiter.holding : *held - waiter.holding;
}

void JsonBodyShares::wake(const std::shared_ptr<Waiter>& waiter) {
  // An expiry in the past also wakes a wait that has not begun yet.
  asio::post(waiter->wake.get_executor(),
             [waiter] { waiter->wake.expires_at(asio::steady_timer::time_point::min()); });
}

void JsonBodyShares::grant_waiting() {
  if (stopped_) return;
  // Every byte held belongs to a body waiting to grow: one must go on.
  const auto all_waiting = [&] { return held_ == parked_ + reading_parked_; };
  while (!growing_.empty()) {
    auto& head = growing_.front();
    const std::uint64_t active = held_ - parked_;
    if (active != 0 && active + head->wanted > kJsonBodiesHeld && !all_waiting()) return;
    held_ += head->wanted - head->holding;
    parked_ -= head->holding;
    grant(head);
    growing_.pop_front();
  }
  while (!reading_.empty()) {
    auto& head = reading_.front();
    if (held_ + (head->wanted - head->holding) > kJsonBodiesHeld) {
      if (!all_waiting()) return;
      head->wanted = head->whole;  // read to its end without waiting again
    }
    held_ += head->wanted - head->holding;
    reading_parked_ -= head->holding;
    grant(head);
    reading_.pop_front();
  }
  while (!arriving_.empty()) {
    auto& head = arriving_.front();
    if (held_ != 0 && held_ + head->wanted > kJsonBodiesHeld) return;
    held_ += head->wanted;
    grant(head);
    arriving_.pop_front();
  }
}

void JsonBodyShares::grant_small_waiting() {
  if (stopped_) return;
  // In order of arrival: a body that fits does not pass one that came
  // before it.
  while (!small_.empty() && small_held_ + small_.front()->wanted <= kSmallBodiesReserve) {
    small_held_ += small_.front()->wanted;
    grant(small_.front());
    small_.pop_front();
  }
}

void JsonBodyShares::grant(const std::shared_ptr<Waiter>& waiter) {
  waiter->granted = true;
  wake(waiter);
}

void JsonBodyReservation::release() {
  if (shares_ != nullptr) shares_->give_back(bytes_, small_);
  shares_ = nullptr;
  bytes_ = 0;
  small_ = false;
}

void JsonBodyReservation::shrink_to(std::uint64_t bytes) {
  if (shares_ == nullptr || bytes >= bytes_) return;
  shares_->give_back(bytes_ - bytes, small_);
  bytes_ = bytes;
}

}  // namespace vlmr
