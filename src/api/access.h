// What a reader presents to open a protected paste or can.
//
// Pure functions of the request; safe on any thread.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vorlane {

// The password a reader of a protected paste or can presents: the X-Paste-Password header when
// not empty, else the first `password` query value.
std::string_view presentedPassword(const http::Request& r);

}  // namespace vorlane
