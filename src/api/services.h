// What every handler group is given at start: the store and the size settings that bound what a
// request may carry.
//
// Built once on the main thread and only read afterwards.
#pragma once

#include <cstdint>

#include "storage/store.h"

namespace vorlane {

struct Services {
  Store& store;
  int64_t MaxTextBytes;  // largest paste content in bytes
  int64_t MaxItemBytes;  // largest can item in bytes, and the memory budget of uploads
};

}  // namespace vorlane
