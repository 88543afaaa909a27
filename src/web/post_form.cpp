/*
 * Turns the buffered body into fields by its Content-Type and answers lookups from them, falling
 * back to the request's own query, which is pointed to, not copied.
 */
#include "web/post_form.h"

#include "http/media_type.h"
#include "http/multipart.h"

namespace vorlane {

std::string_view PostForm::value(std::string_view name) const {
  // Presence is tested apart from the value: with an empty "next" in the body and next=/a in the
  // query, the result is empty, not /a.
  if (body_.has(name)) return body_.get(name);
  return query_ ? query_->get(name) : std::string_view();
}

PostForm readPostForm(const http::Request& r) {
  PostForm f;
  // Set ahead of the early returns, so each of them still leaves the query readable.
  f.query_ = &r.query;
  if (r.bodyTooLarge) return f;
  auto type = http::parseMediaType(r.headers.value("Content-Type"));
  if (!type) return f;
  if (type->type == "application/x-www-form-urlencoded") {
    f.body_ = http::QueryParams::parse(r.body, r.paramLimit);
  } else if (type->type == "multipart/form-data") {
    // Only short text fields matter here; file parts are kept as names only, never stored.
    http::MultipartLimits limits;
    limits.maxMemory = 0;
    limits.maxFileBytes = 0;
    auto form = http::readMultipartForm(r, limits);
    if (!form) return f;
    for (const auto& [name, value] : form->values()) {
      // Once paramLimit fields are held, the rest are dropped and the form still counts as read.
      if (f.body_.items().size() >= r.paramLimit) break;
      f.body_.add(name, value);
    }
  }
  return f;
}

}  // namespace vorlane
