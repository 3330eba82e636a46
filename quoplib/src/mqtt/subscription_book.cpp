/*
 * Keeps a table of subscription filters and works out from each entry's state, due time and pause
 * which requests should go out and when. Due only reads the table, so its caller has to report
 * every outcome through Answered or Unanswered; otherwise the same filters are due again at once.
 * Failures push an entry's due time back and double its pause, and a grant resets the pause.
 * Connected puts grants the broker no longer holds back among the waiting filters.
 */
#include "mqtt/subscription_book.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace quop::detail {
namespace {

long long wholeSeconds(std::chrono::steady_clock::duration pause) {
  return std::chrono::duration_cast<std::chrono::seconds>(pause).count();
}

// Called only when granted is below asked, so the else branch means QoS 1 granted where 2 was
// asked.
void warnDowngrade(const std::string& filter, int asked, int granted) {
  if (granted == 0) {
    spdlog::warn(
        "<MqttAd> The broker granted only QoS 0 for the subscription to {} (asked {}): it keeps nothing on it for "
        "this client while the client is away",
        filter, asked);
  } else {
    spdlog::warn("<MqttAd> The broker granted only QoS {} for the subscription to {} (asked {}): a message on it may "
                 "come twice",
                 granted, filter, asked);
  }
}

}  // namespace

void SubscriptionBook::Record(const std::string& filter, std::uint8_t qos) {
  Entry& entry = entries_[filter];
  entry.qos = qos;
  // A refused filter stays refused (and goes alone) until the broker grants it.
  if (entry.state != State::Refused) entry.state = State::Waiting;
  // The clock's zero point counts as already due. The pause is left alone, so recording a filter
  // again does not shorten its back-off.
  entry.due = {};
}

void SubscriptionBook::Forget(const std::string& filter) { entries_.erase(filter); }

void SubscriptionBook::Connected(bool sessionPresent, std::uint64_t connection) {
  for (auto& [filter, entry] : entries_) {
    // An answer may be taken in before this call for the same connection. With connection 5 and no
    // session, a grant made on 5 stays, while one made on 4 is sent again.
    if (entry.state == State::Granted && (sessionPresent || entry.grantedOn >= connection)) continue;
    if (entry.state == State::Granted) entry.state = State::Waiting;
    entry.due = {};
  }
}

std::vector<SubscriptionBook::Request> SubscriptionBook::Due(Clock::time_point now) const {
  std::map<int, Request> byQos;
  std::vector<Request> alone;
  for (const auto& [filter, entry] : entries_) {
    if (entry.state == State::Granted || entry.due > now) continue;
    if (entry.state == State::Refused) {
      alone.push_back({{filter, entry.qos}});
    } else {
      byQos[entry.qos].emplace_back(filter, entry.qos);
    }
  }
  std::vector<Request> due;
  for (auto& [qos, request] : byQos) due.push_back(std::move(request));
  for (auto& request : alone) due.push_back(std::move(request));
  return due;
}

SubscriptionBook::Clock::time_point SubscriptionBook::NextDue() const {
  auto next = Clock::time_point::max();
  for (const auto& [filter, entry] : entries_) {
    // Refused entries count too, and the result may lie in the past, meaning something is due now.
    if (entry.state != State::Granted) next = std::min(next, entry.due);
  }
  return next;
}

void SubscriptionBook::Answered(const Request& request, std::span<const std::uint8_t> codes, Clock::time_point now,
                                std::uint64_t connection) {
  for (std::size_t i = 0; i < request.size() && i < codes.size(); ++i) {
    const auto found = entries_.find(request[i].first);
    // The filter was forgotten while its request was under way.
    if (found == entries_.end()) continue;
    const std::string& filter = found->first;
    Entry& entry = found->second;
    const int code = codes[i];
    if (code > 2) {
      spdlog::error("<MqttAd> The broker refused the subscription to {}, retrying in {} s", filter,
                    wholeSeconds(entry.pause));
      entry.state = State::Refused;
      entry.due = now + entry.pause;
      // The pause just used is doubled for the next refusal: 1, 2, 4 and so on to 128 s, then 240
      // s instead of 256.
      entry.pause = std::min<Clock::duration>(entry.pause * 2, kRefusedRetryMax);
      continue;
    }
    if (entry.state == State::Refused) {
      spdlog::info("<MqttAd> The broker granted the subscription to {} (QoS {})", filter, code);
    }
    if (code < request[i].second) warnDowngrade(filter, request[i].second, code);
    entry.state = State::Granted;
    entry.grantedOn = connection;
    entry.pause = kRetryMin;
  }
}

void SubscriptionBook::Unanswered(const Request& request, Clock::time_point now) {
  for (const auto& [filter, qos] : request) {
    const auto found = entries_.find(filter);
    if (found == entries_.end()) continue;
    Entry& entry = found->second;
    entry.due = now + entry.pause;
    // The state stays as it was, so a refused filter still goes alone and keeps its higher
    // ceiling. A waiting one goes from 32 s to 60 s, not 64.
    const auto ceiling = entry.state == State::Refused ? Clock::duration(kRefusedRetryMax) : kUnansweredRetryMax;
    entry.pause = std::min<Clock::duration>(entry.pause * 2, ceiling);
  }
}

std::map<std::string, std::uint8_t> SubscriptionBook::Asked() const {
  std::map<std::string, std::uint8_t> asked;
  for (const auto& [filter, entry] : entries_) asked.emplace(filter, entry.qos);
  return asked;
}

std::size_t SubscriptionBook::Refused() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.state == State::Refused; }));
}

}  // namespace quop::detail
