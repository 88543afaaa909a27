// "Download all" of a can: GET /api/cans/{id}/archive?format=zip|tar.gz answers the can's live
// items in one archive (api/archive.h), named after the can's id, each item under its title
// (or its id with its language's extension) made safe to unpack.
//
// The archive is built whole in memory before it is answered (answers are buffered), so it is
// bounded twice: a can whose items hold more than kArchiveMaxBytes is refused before any item is
// read, and at most kArchiveBuilds archives are made at once (a further request is answered 503
// with Retry-After). A tar.gz build holds one item at a time beside its archive (at most a
// little over the items' bytes); a zip build holds every item until libzip has written the
// archive, and the archive twice while it is copied out of libzip's buffer, so at most about
// 3 x 64 MiB. The answer, once made, is counted in the answer budget like any other.
//
// The one instance is built at start; the count of builds is an atomic, so the handler runs on
// any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/request.h"
#include "http/response.h"
#include "service/services.h"
#include "storage/store.h"

namespace vorlane {

// Item bytes one archive holds at most; the answer to a larger can says to fetch its items.
inline constexpr int64_t kArchiveMaxBytes = int64_t{64} << 20;
// Archives made at once, process-wide. The archive of 60 MB of items took 1.1 s (files that do
// not compress) to 1.8 s (text) of one core through the server, either format; two at a time
// keep the rest of the worker pool for everything else, and 20 clients of one such can then
// raised the server's memory by 306-416 MB at the peak (bench/faults.py archives).
inline constexpr int kArchiveBuilds = 2;

class CanArchiveHandler {
 public:
  explicit CanArchiveHandler(Services s) : store_(s.store), cfg_(s) {}

  // Answers the archive: 200 with the archive (Content-Disposition an attachment named
  // ID.zip or ID.tar.gz); 400 for an unknown format; 404 "can not found" or "can expired";
  // 401 "password required" for a protected can without its password (X-Paste-Password, the
  // password query value, or the unlock cookie of the can, as its items take them); 413 over
  // kArchiveMaxBytes; 503 while kArchiveBuilds archives are being made; 500 for a store failure.
  // Failures are answered in JSON, never returned.
  void handleCanArchive(http::ResponseWriter& w, http::Request& r);

 private:
  Store& store_;
  const Services cfg_;
  std::atomic<int> building_{0};
};

}  // namespace vorlane
