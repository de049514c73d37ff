// Record-order tests: the provider side of a history, answering pull requests as a provider may: each kind's records of each node in their numbers' order and without gaps, the streams interleaved, pages cut, replies sent twice and streams late as the pass asks.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/pullorder/history.h"

namespace order {

// How the replies of one pass come.
struct Delivery {
  bool inOrder = true;    // the provider's order; else the streams interleave at random
  size_t page = 200;      // records a reply holds at most
  bool resend = false;    // the last reply given comes again, as the pass's first
  size_t killAfter = 0;   // not 0: the reply holds that many records and the client dies before the next
};

// A pass's delivery from its step's number (0: whole and in order) and the pass's place among the step's.
inline Delivery deliveryOf(int code, int64_t passIndex, std::mt19937_64& rng) {
  Delivery d;
  if (code == 0) return d;
  rng.seed(static_cast<uint64_t>(code) * 1000003ULL + static_cast<uint64_t>(passIndex));
  static const size_t pages[] = {1, 2, 3, 5, 8, 200};
  d.inOrder = rng() % 4 == 0;
  d.page = pages[rng() % 6];
  return d;
}

class OrderProvider {
 public:
  explicit OrderProvider(const History& h) : h_(h), released_(h.records.size(), false) {}

  // The records of a step are at the provider from now on.
  void release(const std::vector<size_t>& records) {
    for (size_t i : records) released_[i] = true;
  }
  void releaseAll() { std::fill(released_.begin(), released_.end(), true); }
  // The stream ("table|node") delivers nothing in the next `passes` passes.
  void lag(const std::string& stream, int passes) { lags_[stream] = std::max(lags_[stream], passes); }
  void clearLags() { lags_.clear(); }
  // A pass begins: its delivery, and the lags run down by one.
  void beginPass(const Delivery& d, uint64_t seed) {
    delivery_ = d;
    rng_.seed(seed);
    requests_ = 0;
    for (auto it = lags_.begin(); it != lags_.end();) it = --it->second < 0 ? lags_.erase(it) : std::next(it);
  }
  // Whether the reply given last asked the client to die before its next request.
  bool killDue() const { return killDue_; }

  // The reply to a pull request: the records newer than its known-highest lists.
  Json reply(const Json& request) {
    ++requests_;
    if (delivery_.resend && requests_ == 1 && haveLast_) {
      delivered_ += last_["records"].size();
      return last_;
    }
    std::map<std::string, std::vector<size_t>> streams;
    for (size_t i = 0; i < h_.records.size(); ++i) {
      if (!released_[i]) continue;
      const Record& r = h_.records[i];
      const std::string stream = r.table + "|" + std::to_string(r.node);
      if (lags_.count(stream)) continue;
      const Json* list = jsonMemberOfType(&request, r.table, JSON_ARRAY);
      int64_t known = 0;
      if (list && r.node <= static_cast<int64_t>(list->size())) {
        const Json& v = (*list)[static_cast<size_t>(r.node - 1)];
        known = v.is_number() ? v.get<int64_t>() : 0;
      }
      if (r.id > known) streams[stream].push_back(i);
    }
    std::vector<size_t> order;
    if (delivery_.inOrder) {
      for (auto& [name, s] : streams) order.insert(order.end(), s.begin(), s.end());
      std::sort(order.begin(), order.end());
    } else {
      // Each stream stays in its numbers' order; which stream comes next is chance.
      std::vector<std::pair<std::vector<size_t>*, size_t>> heads;
      for (auto& [name, s] : streams) heads.push_back({&s, 0});
      while (!heads.empty()) {
        const size_t k = rng_() % heads.size();
        order.push_back((*heads[k].first)[heads[k].second++]);
        if (heads[k].second == heads[k].first->size()) heads.erase(heads.begin() + static_cast<long>(k));
      }
    }
    size_t page = delivery_.page;
    killDue_ = false;
    if (delivery_.killAfter > 0 && delivery_.killAfter < order.size()) {
      page = delivery_.killAfter;
      killDue_ = true;
    }
    Json records = Json::array();
    for (size_t i = 0; i < order.size() && i < page; ++i) records.push_back(h_.records[order[i]].json);
    Json out{{"status", "OK"},          {"code", 0},
             {"desc", ""},              {"version", "1"},
             {"records", records},      {"hasMore", order.size() > page ? 1 : 0},
             {"boxMicroTime", std::to_string(h_.startMicros)}};
    last_ = out;
    haveLast_ = true;
    delivered_ += records.size();
    return out;
  }

  // Records handed out so far (sent twice counts twice).
  size_t delivered() const { return delivered_; }

 private:
  const History& h_;
  std::vector<bool> released_;
  std::map<std::string, int> lags_;
  Delivery delivery_;
  std::mt19937_64 rng_;
  int requests_ = 0;
  Json last_;
  bool haveLast_ = false;
  bool killDue_ = false;
  size_t delivered_ = 0;
};

}  // namespace order
