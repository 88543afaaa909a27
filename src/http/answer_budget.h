// The count of bytes that answers not yet fully sent hold, against one bound for the process, so
// that slow or stalled readers cannot hold memory without limit: a connection's answer stays in
// memory until the peer has taken it, which a peer that never reads never does.
//
// What is counted: each answer's own bytes (its body's owned runs and strings, compressed bodies
// included), and the bytes of each shared owner (a kept page part, a cached content form) once
// however many answers hold it, measured as the runs the first holder writes from it. The head
// and the socket's buffers are not counted. The bound is checked before a request's handler runs
// (Session::dispatch): while the count is at or over it, the server answers 503 itself, so no
// handler's side effect (a burn, a create) is ever lost for want of room; answers already made are
// sent and counted, so the count may pass the bound by what the handlers running at that moment
// make.
//
// Used by the server's sessions. Thread-safe: the total is an atomic; shared owners are counted
// in sixteen shards, each a map under its own mutex held only to add or drop an owner.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/response.h"

namespace vorlane::http {

class AnswerBudget {
 public:
  // `limit` in bytes; 0: no bound (the count is still kept).
  explicit AnswerBudget(size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // What one answer added to the count, given back on destruction (or by release()), which must
  // come before the answer's shared owners can be freed: an owner is known by its address.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept { *this = std::move(o); }
    Charge& operator=(Charge&& o) noexcept;
    ~Charge() { release(); }
    void release();

   private:
    friend class AnswerBudget;
    AnswerBudget* budget_ = nullptr;
    size_t owned_ = 0;
    std::vector<const void*> owners_;
  };

  // Counts what `w` holds until the returned charge ends.
  Charge charge(const ResponseWriter& w);
  // Whether the count is at or over a set bound: new requests are then refused.
  bool spent() const { return limit_ != 0 && held() >= limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  struct Owner {
    size_t holders = 0;
    size_t bytes = 0;
  };
  struct Shard {
    Mutex mu;
    std::unordered_map<const void*, Owner> owners GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  Shard& shard(const void* owner) {
    return shards_[(reinterpret_cast<uintptr_t>(owner) >> 4) % kShards];
  }
  void drop(const void* owner);

  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace vorlane::http
