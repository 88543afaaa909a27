// The highlighter's rule sets, one function a language: its keywords, comment markers and, for
// most, the scanner and its configuration (highlight_scan.h). The registry (registry.h) names the
// function of each language; hlLangs() calls each once, at its first use.
//
// Synchronisation: each function builds a new value and keeps no state.
#pragma once

#include "language/highlight.h"

namespace vorlane::highlight_rules {

// The shared token pattern's rule sets.
hlLang go();
hlLang python();
hlLang javascript();
hlLang json();
hlLang bash();
hlLang sql();

// The code scanner's.
hlLang c();
hlLang cpp();
hlLang csharp();
hlLang java();
hlLang rust();
hlLang typescript();
hlLang php();
hlLang ruby();
hlLang perl();
hlLang lua();
hlLang mysql();
hlLang postgresql();
hlLang sqlite();
hlLang tsql();

// The markup and data scanners'.
hlLang css();
hlLang html();
hlLang xml();
hlLang markdown();
hlLang yaml();
hlLang toml();
hlLang ini();
hlLang diff();
hlLang dockerfile();

}  // namespace vorlane::highlight_rules
