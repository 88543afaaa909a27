// The file name a paste or can item is saved under: its title when it has one, else its id with
// the extension of its language. Used by the raw read's download answer and the can archive's
// entry names, so a paste saved alone and the same item saved in an archive get one name.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "storage/store.h"

namespace vorlane {

// The extension (without its dot) a file of language `lang` takes: the registry key itself when
// it is one of the language's extensions and short (go, json, html), else the language's
// shortest extension (py, js, md), "txt" for plain text and for a language the registry does
// not know; `lang` may be an alias ("c++"). Empty for no language at all.
std::string_view languageExtension(std::string_view lang);

// `row`'s title when it is not empty, else "ID.EXT": EXT from its language, or "txt" for a text
// without one; a file without a title (no language, a type that is not text/) is the bare id.
// Not made safe: contentDisposition and the archive's names each do that for where it lands.
std::string downloadFileName(const PasteRow& row);

}  // namespace vorlane
