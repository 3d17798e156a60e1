/*
 * Keeps the memory accounts of JSON bodies under one mutex. A request that needs more queues a
 * Waiter and runs the granting pass for its kind, so a share free at once and one freed later take
 * the same path. A granting pass moves the counters and marks the waiter; the share becomes the
 * reservation's own only when take() runs, from an ask, taken or give_up. Releasing or shrinking a
 * reservation comes back through give_back, which runs the pass again for whoever waits.
 */
#include "api/json_body_shares.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>

namespace vlmr {

namespace asio = boost::asio;

std::uint64_t ParsedJsonEstimate::string_cost(bool as_key) const {
  // A text of 15 bytes or less costs no block. One of 20 costs 48 + 24 = 72 as a value and 24 as a
  // key, its own bytes being counted in text_ already.
  const std::uint64_t block = string_length_ > kParsedShortText ? kParsedLongTextBytes : 0;
  return as_key ? block : kParsedStringBytes + block;
}

// The scan's state lives in the fields, so a piece may end anywhere, even inside an escape. For
// {"a":1} the text is 7, the top node 80, the brace 80 + 64, the short key 0 and the colon 80: 311
// in all.
void ParsedJsonEstimate::add(std::string_view piece) {
  text_ += piece.size();
  for (char c : piece) {
    if (in_string_) {
      // Escapes only ever shorten the text held.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        // The backslash is counted as a character too, and the one after it is taken blindly, so
        // an escaped quote does not end the string.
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
      // Whitespace was skipped above, so this is the first character that tells: a colon makes the
      // string a key, anything else a value.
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
  // Cut before it is compared, so a body larger than the bound still has a share it can be
  // granted, and the clamp below gets a low end no higher than its high end.
  bytes = std::min(bytes, kJsonBodiesHeld);
  std::lock_guard lock(mutex_);
  const std::uint64_t holding = share.held() ? share.bytes() : 0;
  if (bytes <= holding) return true;
  waiter->wanted = bytes;
  waiter->holding = holding;
  waiter->whole = std::clamp(text_whole, bytes, kJsonBodiesHeld);
  using Queue = Waiter::Queue;
  // A first share waits as Arriving even when the body's whole length is given; only a body that
  // already holds something is Reading or Parsing.
  waiter->queue = holding == 0 ? Queue::Arriving : text_whole > 0 ? Queue::Reading : Queue::Parsing;
  queue_of(waiter->queue).push_back(waiter);
  // Must come before the granting pass, which compares held_ with the parked bytes to see whether
  // anybody can still go on.
  park(*waiter, true);
  grant_waiting();
  return take(share, *waiter);
}

bool JsonBodyShares::ask_small(JsonBodyReservation& share, const std::shared_ptr<SmallBody>& body,
                               const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (share.held()) return true;
  // A small body asks once for its whole length and never grows, so it holds nothing while it
  // waits.
  waiter->wanted = std::min(body->length_, kSmallBodiesReserve);
  waiter->holding = 0;
  waiter->whole = waiter->wanted;
  waiter->queue = Waiter::Queue::Small;
  waiter->small = body;
  small_.push_back(waiter);
  grant_small_waiting();
  return take(share, *waiter);
}

void JsonBodyShares::small_arrived(SmallBody& body, std::uint64_t total) {
  const auto now = SmallBody::Clock::now();
  std::lock_guard lock(mutex_);
  body.came(total);
  // A holder's bytes make room for nobody (a waiter looks again as its own
  // come); with many small bodies about, the waiters are weighed now and
  // then rather than at every look of every one.
  if (body.share_ > 0 || small_.empty()) return;
  // Each look scans the whole queue. With more than 64 small bodies waiting or holding, looks from
  // here are at least 100 ms apart; give_back and give_up still look at once.
  if (small_.size() + small_holders_.size() > 64) {
    if (now < next_small_look_) return;
    next_small_look_ = now + std::chrono::milliseconds(100);
  }
  grant_small_waiting();
}

// Takes a running total, not an increment: a smaller or repeated total changes nothing, and bytes
// past the declared length are not counted.
void SmallBody::came(std::uint64_t total) { come_ = std::max(come_, std::min(total, length_)); }

// The bytes missing divided by the pace so far: 250 of 1000 bytes after 5 seconds leaves 750 * 5 /
// 250 = 15 seconds. The test for a complete body comes first, so one of length 0 gives 0 and not
// infinity; the next test keeps the division from a zero.
double SmallBody::expected_hold(Clock::time_point now) const {
  if (come_ >= length_) return 0;
  if (come_ == 0) return std::numeric_limits<double>::infinity();
  const double age = std::max(1.0, std::chrono::duration<double>(now - began_).count());
  return static_cast<double>(length_ - come_) * age / static_cast<double>(come_);
}

// After 4 seconds this asks for 4096 bytes; within the first second, for 1024.
bool SmallBody::steady(Clock::time_point now) const {
  const double age = std::max(1.0, std::chrono::duration<double>(now - began_).count());
  return static_cast<double>(come_) >= age * kSteadySmallBodyBytesPerSecond;
}

bool JsonBodyShares::others_waiting(const JsonBodyReservation& share) {
  std::lock_guard lock(mutex_);
  // A reserve more than half taken is as good as waited for: the next
  // small bodies would find it full.
  if (share.small_) return !small_.empty() || small_held_ > kSmallBodiesReserve / 2;
  return !growing_.empty() || !reading_.empty() || !arriving_.empty();
}

// Called with mutex_ held. The share's size is set, not added to, since wanted is the whole share,
// perhaps raised to the body's full length by grant_waiting. Clearing granted keeps one grant from
// being taken twice.
bool JsonBodyShares::take(JsonBodyReservation& share, Waiter& waiter) {
  if (!waiter.granted) return false;
  share.shares_ = this;
  share.bytes_ = waiter.wanted;
  share.small_ = waiter.small;
  waiter.granted = false;
  waiter.wanted = 0;
  return true;
}

bool JsonBodyShares::taken(JsonBodyReservation& share, Waiter& waiter) {
  std::lock_guard lock(mutex_);
  return take(share, waiter);
}

// The waiter is either still queued, and is unparked here, or was granted without having noticed,
// and then take() hands the grant to the reservation, whose release returns it. Its leaving may
// uncover a head that fits, so the passes run again.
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

void JsonBodyShares::give_back(std::uint64_t bytes, SmallBody* small) {
  std::lock_guard lock(mutex_);
  if (small != nullptr) {
    small_held_ -= bytes;
    small->share_ -= bytes;
    // small_holders_ has plain pointers, so the entry must go with the last byte of the share,
    // before the reservation lets go of the body.
    if (small->share_ == 0) std::erase(small_holders_, small);
    grant_small_waiting();
    return;
  }
  held_ -= bytes;
  grant_waiting();
}

// Waiters stay in their queues ungranted: a woken one finds taken() false, and give_up is what
// removes it.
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

// A timer is not safe to touch from several threads, so the change runs on its own executor. The
// handler's copy of the pointer keeps the waiter alive until then.
void JsonBodyShares::wake(const std::shared_ptr<Waiter>& waiter) {
  // An expiry in the past also wakes a wait that has not begun yet.
  asio::post(waiter->wake.get_executor(),
             [waiter] { waiter->wake.expires_at(asio::steady_timer::time_point::min()); });
}

// Called with mutex_ held. The queues are served in strict order: a head that does not fit ends
// the whole pass, so nothing behind it or in a later queue goes first.
void JsonBodyShares::grant_waiting() {
  if (stopped_) return;
  // Every byte held belongs to a body waiting to grow: one must go on.
  const auto all_waiting = [&] { return held_ == parked_ + reading_parked_; };
  while (!growing_.empty()) {
    auto& head = growing_.front();
    // Texts parked to be parsed do not count against the head. With 20 MiB held, 12 of them parked
    // and 8 of those the head's, a wish for 16 fits (8 + 16 = 24), and held_ becomes 28.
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
      // This may take held_ past the bound, but for one body only: its share is no longer parked,
      // so all_waiting() is false for the next.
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
  const auto now = SmallBody::Clock::now();
  while (!small_.empty()) {
    // The shortest hold first, in order of arrival among equals; a later
    // body that fits does not pass it.
    auto head = small_.begin();
    double shortest = (*head)->small->expected_hold(now);
    for (auto it = std::next(small_.begin()); it != small_.end(); ++it)
      if (const double hold = (*it)->small->expected_hold(now); hold < shortest) {
        shortest = hold;
        head = it;
      }
    auto waiter = *head;
    const std::uint64_t limit = small_room_for(*waiter->small);
    if (small_held_ + waiter->wanted > limit) {
      // Nothing is freed here. Holders that give way return their shares through give_back, which
      // runs this pass again.
      make_small_room(*waiter, limit, now);
      return;
    }
    small_held_ += waiter->wanted;
    waiter->small->share_ = waiter->wanted;
    small_holders_.push_back(waiter->small.get());
    grant(waiter);
    small_.erase(head);
  }
}

std::uint64_t JsonBodyShares::small_room_for(const SmallBody& body) {
  return body.come_ >= body.length_ ? kSmallBodiesReserve + kWholeSmallBodiesRoom
                                    : kSmallBodiesReserve;
}

// The room is tested before subtracting because small_held_ may already be above the limit, when
// complete bodies have used their extra room. A head expected to hold for 10 seconds only
// displaces holders above 21; one with no bytes yet has an endless limit and displaces nobody.
void JsonBodyShares::make_small_room(const Waiter& head, std::uint64_t held_at_most,
                                     SmallBody::Clock::time_point now) {
  // What holders already asked will give back counts as room.
  std::uint64_t room = held_at_most > small_held_ ? held_at_most - small_held_ : 0;
  std::vector<std::pair<double, SmallBody*>> slower;
  const double limit = 2 * head.small->expected_hold(now) + 1;
  for (SmallBody* holder : small_holders_) {
    if (holder->asked) {
      room += holder->share_;
    } else if (const double hold = holder->expected_hold(now);
               hold > limit && !holder->steady(now)) {
      slower.emplace_back(hold, holder);
    }
  }
  if (room >= head.wanted) return;
  std::sort(slower.begin(), slower.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::uint64_t freed = room;
  std::size_t asked = 0;
  while (asked < slower.size() && freed < head.wanted) freed += slower[asked++].second->share_;
  // Nobody is asked unless it is enough. If 300 KiB are wanted, 100 are free and the slower shares
  // are 150, 100 and 200, longest hold first, the first two are asked (350).
  if (freed < head.wanted) return;
  for (std::size_t i = 0; i < asked; ++i) {
    SmallBody* holder = slower[i].second;
    // Set at once, so the next look counts this share as room instead of asking further holders.
    holder->asked = true;
    asio::post(holder->give_way.get_executor(), [held = holder->shared_from_this()] {
      held->give_way.expires_at(asio::steady_timer::time_point::min());
    });
  }
}

void JsonBodyShares::grant(const std::shared_ptr<Waiter>& waiter) {
  waiter->granted = true;
  wake(waiter);
}

// The share goes back before small_ is reset, as give_back still uses the body. A second release,
// or one after a move, finds shares_ null and does nothing.
void JsonBodyReservation::release() {
  if (shares_ != nullptr) shares_->give_back(bytes_, small_.get());
  shares_ = nullptr;
  bytes_ = 0;
  small_.reset();
}

// Only the difference goes back now: 10 MiB shrunk to 4 returns 6 here and 4 at release.
void JsonBodyReservation::shrink_to(std::uint64_t bytes) {
  if (shares_ == nullptr || bytes >= bytes_) return;
  shares_->give_back(bytes_ - bytes, small_.get());
  bytes_ = bytes;
}

}  // namespace vlmr
