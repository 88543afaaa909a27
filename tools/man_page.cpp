// Writes vorlane(8) to the file named by its one argument, from the same tables `vorlane --help`
// prints (app/usage.h, and the command table of app/cli.cpp). Run by the build; the result is
// installed, never edited.
#include <fmt/format.h>

#include <cstdio>

#include "app/cli.h"
#include "app/usage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: man_page OUTPUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    fmt::print(stderr, "man_page: cannot write {}\n", argv[1]);
    return 1;
  }
  const std::string page = vorlane::manPage(vorlane::commandDocs(), vorlane::buildVersion());
  const bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !written) {
    fmt::print(stderr, "man_page: cannot write {}\n", argv[1]);
    return 1;
  }
  return 0;
}
