#include "storage/password.h"

#include <argon2.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

#include "base/mutex.h"
#include "storage/random.h"
#include "text/base64.h"

namespace vorlane {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// One unit of the gate: the working memory of a default derivation, which is also the size of a
// pooled buffer (libargon2 asks for exactly m_cost blocks of 1 KiB when m_cost is a multiple of
// 4 * lanes).
constexpr std::size_t kArgon2BlockBytes = 1024;  // ARGON2_BLOCK_SIZE, not in the public header
constexpr std::size_t kPoolBufferBytes = std::size_t{65536} * kArgon2BlockBytes;
// Lanes beyond this run on shared threads; the result does not depend on the thread count.
constexpr uint32_t kMaxThreadsPerDerivation = 4;

std::size_t computeCapacity() {
  cpu_set_t set;
  long cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::size_t byCpu = static_cast<std::size_t>(std::max(1L, (cores + 3) / 4));

  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  std::size_t byMemory = 1;
  if (pages > 0 && pageSize > 0) {
    byMemory =
        std::max<std::size_t>(1, static_cast<std::size_t>(pages) *
                                     static_cast<std::size_t>(pageSize) / 4 / kPoolBufferBytes);
  }
  return std::min(byCpu, byMemory);
}

// FIFO counting semaphore over units of working memory. Strict arrival order keeps a large
// request from being overtaken forever by small ones. The queue of waiters is bounded in length
// and in waiting time (setArgon2Queue), so a flood of password checks holds a bounded number of
// handler threads and the rest are refused at once.
class Gate {
 public:
  explicit Gate(std::size_t capacity) : capacity_(capacity), free_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  Argon2Stats stats() const {
    return {admitted_.load(std::memory_order_relaxed), waits_.load(std::memory_order_relaxed),
            std::chrono::nanoseconds(waitNanos_.load(std::memory_order_relaxed))};
  }

  void limit(std::size_t maxWaiting, std::chrono::milliseconds maxWait) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    maxWaiting_ = maxWaiting;
    maxWait_ = maxWait;
  }

  // True once `units` are held; false when the queue is full or the wait ran out.
  bool acquire(std::size_t units) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (waiting_.empty() && free_ >= units) {
      free_ -= units;
      admitted_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (waiting_.size() >= maxWaiting_) return false;
    uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    // Only a derivation that must wait reads the clock.
    auto start = std::chrono::steady_clock::now();
    bool got = true;
    if (maxWait_.count() > 0) {
      const auto deadline = start + maxWait_;
      while (!turn(ticket, units)) {
        if (lock.waitUntil(cv_, deadline) == std::cv_status::timeout) {
          got = turn(ticket, units);
          break;
        }
      }
    } else {
      while (!turn(ticket, units)) lock.wait(cv_);
    }
    if (!got) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      cv_.notify_all();  // the one behind may be first now
      return false;
    }
    waiting_.pop_front();
    waits_.fetch_add(1, std::memory_order_relaxed);
    waitNanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count(),
                         std::memory_order_relaxed);
    admitted_.fetch_add(1, std::memory_order_relaxed);
    free_ -= units;
    cv_.notify_all();  // the next ticket may fit in what is left
    return true;
  }

  void release(std::size_t units) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      free_ += units;
    }
    cv_.notify_all();
  }

 private:
  // Whether `ticket` is first in line and `units` are free.
  bool turn(uint64_t ticket, std::size_t units) const REQUIRES(mu_) {
    return waiting_.front() == ticket && free_ >= units;
  }

  const std::size_t capacity_;
  // Figures only, written under mu_ but read without it.
  std::atomic<uint64_t> admitted_{0};
  std::atomic<uint64_t> waits_{0};
  std::atomic<int64_t> waitNanos_{0};
  Mutex mu_;
  std::condition_variable cv_;
  std::size_t free_ GUARDED_BY(mu_);
  std::deque<uint64_t> waiting_ GUARDED_BY(mu_);  // tickets in arrival order
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  std::size_t maxWaiting_ GUARDED_BY(mu_) = SIZE_MAX;
  std::chrono::milliseconds maxWait_ GUARDED_BY(mu_){0};  // 0: no limit
};

// Buffers of kPoolBufferBytes, reused across derivations. At most `capacity` are in use at once
// (the gate sees to that), and at most that many are kept.
class BufferPool {
 public:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}

  unsigned char* take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        unsigned char* b = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    auto* b = static_cast<unsigned char*>(std::aligned_alloc(4096, kPoolBufferBytes));
    if (b != nullptr) {
      MutexLock lock(mu_);
      ++made_;
    }
    return b;
  }

  void give(unsigned char* b) {
    {
      MutexLock lock(mu_);
      if (idle_.size() < keep_) {
        idle_.push_back(b);
        return;
      }
    }
    std::free(b);
  }

  std::size_t made() {
    MutexLock lock(mu_);
    return made_;
  }

 private:
  const std::size_t keep_;
  Mutex mu_;
  std::vector<unsigned char*> idle_ GUARDED_BY(mu_);
  std::size_t made_ GUARDED_BY(mu_) = 0;
};

struct Runtime {
  Gate gate;
  BufferPool pool;
  explicit Runtime(std::size_t capacity) : gate(capacity), pool(capacity) {}
};

// Never destroyed: derivations may still run on other threads while the process exits.
Runtime& runtime() {
  static Runtime* const kRuntime = new Runtime(computeCapacity());
  return *kRuntime;
}

// libargon2 callbacks. It ignores the return value and tests *memory for null; it wipes the
// memory before calling poolFree.
int poolAllocate(uint8_t** memory, std::size_t bytes) {
  if (bytes == kPoolBufferBytes) {
    *memory = runtime().pool.take();
  } else {
    // aligned_alloc wants a multiple of the alignment; libargon2 sizes are whole 1 KiB blocks.
    *memory = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  }
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void poolFree(uint8_t* memory, std::size_t bytes) {
  if (memory == nullptr) return;
  if (bytes == kPoolBufferBytes) {
    runtime().pool.give(memory);
  } else {
    std::free(memory);
  }
}

class GateHold {
 public:
  GateHold(Gate& gate, std::size_t units) : gate_(gate), units_(units) {
    held_ = gate_.acquire(units_);
  }
  ~GateHold() {
    if (held_) gate_.release(units_);
  }
  bool held() const { return held_; }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  Gate& gate_;
  std::size_t units_;
  bool held_ = false;
};

constexpr bool fitsU32(std::size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// Derives a key of `keyLength` bytes. Failure: Error::kInvalid for inputs libargon2 or our
// memory cap refuse, Error::kInternal when memory runs out.
std::expected<std::string, Error> derive(std::string_view pw, std::string_view salt,
                                         const Argon2Params& params, std::size_t keyLength) {
  if (params.memoryKiB > kArgon2MaxMemoryKiB) {
    return std::unexpected(Error::invalid("argon2: memory cost too large"));
  }
  if (!fitsU32(pw.size()) || !fitsU32(salt.size()) || !fitsU32(keyLength)) {
    return std::unexpected(Error::invalid("argon2: input too long"));
  }
  Runtime& rt = runtime();
  std::size_t bytes = std::size_t{params.memoryKiB} * 1024;
  std::size_t units = std::clamp<std::size_t>((bytes + kPoolBufferBytes - 1) / kPoolBufferBytes, 1,
                                              rt.gate.capacity());

  std::string key(keyLength, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(keyLength);
  // Only read: ARGON2_FLAG_CLEAR_PASSWORD is not set.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pw.data()));
  ctx.pwdlen = static_cast<uint32_t>(pw.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.parallelism;
  ctx.threads = std::min<uint32_t>(params.parallelism, kMaxThreadsPerDerivation);
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = poolAllocate;
  ctx.free_cbk = poolFree;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  int rc;
  {
    GateHold hold(rt.gate, units);
    if (!hold.held()) return std::unexpected(Error::unavailable(std::string(kPasswordBusy)));
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc == ARGON2_OK) return key;
  auto kind = rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL
                  ? Error::Kind::kInternal
                  : Error::Kind::kInvalid;
  return std::unexpected(Error{kind, fmt::format("argon2: {}", argon2_error_message(rc))});
}

template <typename T>
bool parseUnsigned(std::string_view& s, std::string_view prefix, T& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  // For unsigned types from_chars takes digits only: no sign, no spaces.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{}) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// Reads exactly "m=<uint32>,t=<uint32>,p=<uint8>".
bool parseParams(std::string_view s, Argon2Params& p) {
  uint32_t m = 0, t = 0;
  uint8_t par = 0;
  if (!parseUnsigned(s, "m=", m) || !parseUnsigned(s, ",t=", t) || !parseUnsigned(s, ",p=", par) ||
      !s.empty()) {
    return false;
  }
  p = {m, t, par};
  return true;
}

}  // namespace

std::expected<std::string, Error> argon2idHashWith(std::string_view pw,
                                                   const Argon2Params& params) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (auto r = cryptorandRead(salt); !r) return std::unexpected(r.error());
  std::string_view saltView(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto key = derive(pw, saltView, params, kKeyBytes);
  if (!key) return std::unexpected(key.error());
  std::string out = fmt::format(
      "$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, params.memoryKiB, params.iterations,
      params.parallelism, text::base64EncodeUnpadded(saltView, text::Base64Alphabet::kStandard),
      text::base64EncodeUnpadded(*key, text::Base64Alphabet::kStandard));
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

std::expected<std::string, Error> argon2idHash(std::string_view pw) {
  return argon2idHashWith(pw, Argon2Params{});
}

std::expected<std::string, Error> hashPassword(std::string_view pw) { return argon2idHash(pw); }

bool checkPassword(std::string_view hash, std::string_view pw) {
  auto v = verifyPassword(hash, pw);
  return v && *v;
}

std::expected<bool, Error> verifyPassword(std::string_view hash, std::string_view pw) {
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t end = hash.find('$', start);
    if (count == fields.size()) return false;
    fields[count++] = hash.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != 6 || fields[1] != "argon2id") return false;
  Argon2Params params;
  if (!parseParams(fields[3], params) || params.iterations == 0 || params.parallelism == 0) {
    return false;
  }
  auto salt = text::base64DecodeUnpadded(fields[4], text::Base64Alphabet::kStandard);
  auto want = text::base64DecodeUnpadded(fields[5], text::Base64Alphabet::kStandard);
  if (!salt || !want || want->empty()) return false;
  auto got = derive(pw, *salt, params, want->size());
  if (!got) {
    if (got.error().kind == Error::Kind::kUnavailable) return std::unexpected(got.error());
    return false;
  }
  bool equal = CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
  OPENSSL_cleanse(got->data(), got->size());
  return equal;
}

void setArgon2Queue(std::size_t maxWaiting, std::chrono::milliseconds maxWait) {
  runtime().gate.limit(maxWaiting, maxWait);
}

std::size_t argon2Concurrency() { return runtime().gate.capacity(); }

Argon2Stats argon2Stats() { return runtime().gate.stats(); }

std::size_t argon2PooledBuffers() { return runtime().pool.made(); }

}  // namespace vorlane
