// The Store: the one owner of the database. Every SQL statement of the service is issued here.
//
// Reads run on pooled read-only connections and never wait for writes. Writes go through one
// writer thread that owns the write connection: requests queue their statements as jobs, the
// writer runs every job waiting at that moment inside one transaction, each job inside its own
// savepoint (a failing job rolls back alone and fails only its own request), commits once, and
// only then answers each job. One fsync thus serves many requests, while durability and every
// answer stay as if each request had committed on its own.
//
// Thread-safety: every public method may be called from any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "error.h"

namespace vorlane {

// The creation request of a paste, as decoded from the create body; completed by CreatePaste.
struct Paste {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::string Content;
  std::string ContentType;
  std::optional<std::string> Language;
  std::optional<std::string> Title;
  std::optional<std::string> Password;
  std::optional<std::string> ExpiresIn;
  bool BurnAfterRead = false;
  std::string Visibility;
  std::optional<std::string> CanID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> ExpiresAt;
  int64_t ViewCount = 0;
  std::string DeletionToken;  // never read from or written to JSON
};

// One row of `pastes` as read back.
struct PasteRow {
  std::string ID;
  std::optional<std::string> CustomSlug;
  std::string Content;
  std::string ContentType;
  std::optional<std::string> Language;
  std::optional<std::string> Title;
  std::optional<std::string> PasswordHash;
  std::optional<int64_t> ExpiresAt;
  bool BurnAfterRead = false;
  std::string Visibility;
  std::optional<std::string> CanID;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  int64_t ViewCount = 0;
  int64_t Size = 0;                           // characters of content; ListPublic only
  std::optional<std::string> DeletionToken;   // GetPaste only
};

// One row of `paste_cans`.
struct CanRow {
  std::string ID;
  std::optional<std::string> Title;
  std::string Visibility;
  std::optional<std::string> PasswordHash;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> ExpiresAt;
};

class Store {
 public:
  // Opens (creating when missing) the database at `path` and migrates its schema. Fails with the
  // database's error when the file cannot be opened or the schema cannot be created.
  static std::expected<std::unique_ptr<Store>, Error> OpenStore(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `f` on a read-only connection of the pool. `f` must not keep the connection.
  template <typename F>
  auto read(F&& f) -> decltype(f(std::declval<db::Connection&>()));

  // Runs `f` on the writer thread inside its own savepoint and returns once the transaction that
  // holds it has committed. `f` returns true to keep its changes, false to roll them back; on a
  // failed commit the result is the commit's error. `f` must not block on anything but the
  // database. The error of `write` itself is the transaction's, not the job's.
  std::expected<void, Error> write(std::function<bool(db::Connection&)> f);

  // The clock used for every timestamp; tests replace it.
  void setClock(std::function<int64_t()> now) { now_ = std::move(now); }
  int64_t now() const { return now_(); }

  const std::string& path() const { return path_; }

 private:
  struct Job {
    std::function<bool(db::Connection&)> run;
    std::optional<Error> err;
    bool done = false;
  };

  explicit Store(std::string path) : path_(std::move(path)) {}
  std::expected<void, Error> migrate();
  void writerLoop();
  std::unique_ptr<db::Connection> acquireReader();
  void releaseReader(std::unique_ptr<db::Connection> c);

  std::string path_;
  std::function<int64_t()> now_;
  std::unique_ptr<db::Connection> writer_;  // used by the writer thread only (and migrate)

  std::mutex readMu_;
  std::vector<std::unique_ptr<db::Connection>> idleReaders_;  // guarded by readMu_

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::condition_variable doneCv_;
  std::deque<Job*> queue_;  // guarded by writeMu_
  bool stopping_ = false;   // guarded by writeMu_
  std::thread writerThread_;
};

template <typename F>
auto Store::read(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  using R = decltype(f(std::declval<db::Connection&>()));
  auto conn = acquireReader();
  if (!conn) {
    // A reader could not be opened; the failure is reported like any statement's.
    auto c = db::Connection::open(path_, db::Connection::Mode::kReadOnly);
    if (!c) return R(std::unexpected(c.error()));
    conn = std::move(*c);
  }
  R result = f(*conn);
  releaseReader(std::move(conn));
  return result;
}

}  // namespace vorlane
