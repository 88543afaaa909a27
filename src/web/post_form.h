// The fields of a posted form, read from the buffered body (URL-encoded or multipart) and the
// query of the request address.
//
// Used by the paste view's unlock post and the delete form. Owned by one request; not
// synchronised.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vorlane {

class PostForm {
 public:
  // The first value of `name`: from the body when the body has the field at all (even empty),
  // else from the query; the empty text when neither has it.
  std::string_view value(std::string_view name) const;
  // The first value of `name` in the body only (the empty text when the body lacks it), for a
  // field that must never travel in an address.
  std::string_view bodyValue(std::string_view name) const { return body_.get(name); }

 private:
  friend PostForm readPostForm(const http::Request& r);
  http::QueryParams body_;
  const http::QueryParams* query_ = nullptr;
};

// Reads the form of `r`, which must outlive the result. A body that is too large, malformed or
// of another type contributes no fields; the query still does.
PostForm readPostForm(const http::Request& r);

}  // namespace vorlane
