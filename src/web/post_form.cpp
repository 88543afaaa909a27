#include "web/post_form.h"

#include <string>

namespace vorlane {
namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view ct) {
  std::string_view t = ct.substr(0, ct.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view PostForm::value(std::string_view name) const {
  if (body_.has(name)) return body_.get(name);
  return query_ ? query_->get(name) : std::string_view();
}

PostForm readPostForm(const http::Request& r) {
  PostForm f;
  f.query_ = &r.query;
  if (r.bodyTooLarge) return f;
  std::string type = mediaType(r.headers.value("Content-Type"));
  if (type == "application/x-www-form-urlencoded") {
    f.body_ = http::QueryParams::parse(r.body);
  }
  return f;
}

}  // namespace vorlane
