// A strict reader of the markup the two renderers write (markdown_render.h, ansi_render.h), to
// check hostile inputs against: every element must be one the renderer may write, with only its
// own attributes and values, elements balanced, every "&" one of the five references the escaper
// writes, and no raw > " ' in text. What it finds wrong is named; the text it decodes is given
// back so that tests can compare it with the input.
//
// Used by the renderers' unit tests and fuzz targets only; never linked into the server. No state;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::test_support {

enum class MarkupKind { kMarkdown, kAnsi };

struct MarkupReading {
  std::optional<std::string> problem;  // the first rule broken, with where; none when all hold
  std::string text;                    // the text between the tags, references decoded
};

MarkupReading readMarkup(std::string_view html, MarkupKind kind);

}  // namespace vorlane::test_support
