// Text for the overlay font, which draws printable ASCII only.
#pragma once

#include <string>

// The UTF-8 text utf8 spelt in ASCII: letters with diacritics become their
// base letter (ã -> a, Ç -> C), ligatures and special letters their usual
// spelling (ß -> ss, æ -> ae, ø -> o), typographic quotes, dashes, the
// ellipsis and no-break spaces their ASCII look-alikes, and combining marks
// are dropped. Any other character becomes one '?', and so does each byte
// that is not part of valid UTF-8. ASCII text comes back unchanged.
std::string TextoDesenhavel(const std::string& utf8);
