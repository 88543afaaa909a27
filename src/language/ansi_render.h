// Terminal output on the paste page: text holding ANSI SGR escape sequences (ESC [ ... m) shown in
// its colours, or as plain text with every escape sequence removed.
//
// The colours are classes, never style attributes (the pages' Content-Security-Policy refuses
// those): "a-fN" and "a-bN" for foreground and background, N being an index of the 256-colour
// palette (0-15 the sixteen named colours, 16-231 the colour cube, 232-255 the greys), which the
// stylesheet defines. A true colour (38;2;R;G;B) takes the palette entry nearest to it. Bold,
// faint, italic, underline, strike-through and inverse are the classes a-bold, a-faint, a-it,
// a-ul, a-st; inverse swaps the two colours, the defaults being a-fi (the page's background as
// text colour) and a-bi (its text colour as background).
//
// Every other sequence (cursor movement, erasing, OSC titles and links, DCS strings, charset
// selections) is dropped. A sequence is read for at most kMaxAnsiSequence bytes, and a string
// (OSC, DCS) for at most kMaxAnsiString: one still open there, or broken by a byte that cannot
// belong to it (a line feed included, which always stays), loses what was read of it and the rest
// is shown as text. So each byte is looked at a bounded number of times and the output has the
// input's line feeds, no more and no less: the page's line numbers still fit.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane {

inline constexpr size_t kMaxAnsiSequence = 64;
inline constexpr size_t kMaxAnsiString = 4096;

// Whether `text` holds at least one SGR sequence: ESC [, parameters (digits, ";" and ":") and "m".
bool hasAnsiColour(std::string_view text);

// The coloured HTML of `text`: its characters escaped as the highlighter escapes them (& ' < > ")
// and put in <span class="..."> elements as its SGR sequences say. No span crosses a line feed: a
// line's spans are closed before its line feed and opened again after it. Never fails.
std::string renderAnsi(std::string_view text);

// The escaped text of `text` without its escape sequences, on the same lines. Never fails.
std::string ansiPlainHtml(std::string_view text);

// The palette index nearest to a true colour (the cube or the greys, by squared distance).
// Exposed for tests.
int nearestAnsiColour(int r, int g, int b);

}  // namespace vorlane
