#include "http/response.h"

#include <algorithm>
#include <utility>

namespace vorlane::http {

void ResponseWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = headers_;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  body_.append(data);
}

void ResponseWriter::writeShared(std::string_view bytes, std::shared_ptr<const void> owner) {
  writeHeader(200);
  if (bytes.empty()) return;
  if (!body_.empty()) {
    auto own = std::make_shared<const std::string>(std::exchange(body_, std::string()));
    shared_.push_back({*own, own, true});
  }
  shared_.push_back({bytes, std::move(owner)});
}

size_t ResponseWriter::bodySize() const {
  size_t n = body_.size();
  for (const auto& run : shared_) n += run.bytes.size();
  return n;
}

ResponseWriter::Holding ResponseWriter::holding() const {
  Holding h;
  h.owned = body_.size();
  for (const auto& run : shared_) {
    if (run.owned) {
      h.owned += run.bytes.size();
      continue;
    }
    const void* owner = run.owner.get();
    auto it = std::find_if(h.shared.begin(), h.shared.end(),
                           [owner](const auto& held) { return held.first == owner; });
    if (it == h.shared.end()) {
      h.shared.emplace_back(owner, run.bytes.size());
    } else {
      it->second += run.bytes.size();
    }
  }
  return h;
}

std::vector<std::string_view> ResponseWriter::bodyRuns() const {
  std::vector<std::string_view> runs;
  runs.reserve(shared_.size() + 1);
  for (const auto& run : shared_) runs.push_back(run.bytes);
  if (!body_.empty()) runs.push_back(body_);
  return runs;
}

void ResponseWriter::flatten() const {
  if (shared_.empty()) return;
  std::string flat;
  flat.reserve(bodySize());
  for (const auto& run : shared_) flat.append(run.bytes);
  flat.append(body_);
  body_ = std::move(flat);
  std::vector<SharedRun>().swap(shared_);
}

const std::string& ResponseWriter::body() const {
  flatten();
  return body_;
}

std::string& ResponseWriter::mutableBody() {
  flatten();
  return body_;
}

void ResponseWriter::clearBody() {
  std::vector<SharedRun>().swap(shared_);
  std::string().swap(body_);
}

void ResponseWriter::write(std::string&& data) {
  writeHeader(200);
  if (body_.empty() && shared_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

}  // namespace vorlane::http
