// Reading INI files (GetPrivateProfileIntA and GetPrivateProfileStringA).
//
// Both implementations behave as Windows does under Wine, and one table of
// cases (tests/platform/profile_test.cc) runs against both:
//  - lines end at CR or LF; blanks are trimmed around section names (inside
//    the brackets), key names and values; a section name runs to the last
//    ']' of its line; a key line without '=' reads as a missing key, and a
//    comment line (";...") is a key nobody asks for;
//  - section and key names match without regard to ASCII case; only the
//    first section of a name is searched, and in it the first matching key;
//  - a value, or the default, between matching quotes (' or ") loses them;
//    the default loses trailing blanks;
//  - the integer reader returns `default_value` for a missing file, section
//    or key and for an empty value; otherwise it reads the first 29
//    characters as RtlUnicodeStringToInteger does: skips leading blanks,
//    takes an optional sign, reads a 0x (0o, 0b) prefix as hexadecimal
//    (octal, binary), stops at the first character that is not a digit and
//    wraps on overflow ("65abc" gives 65, "abc" gives 0, "-1" gives
//    0xFFFFFFFF, which callers read as -1 when they want a sign);
//  - the string reader returns at most `capacity` - 1 characters of the value,
//    or of `default_value` when the file, section or key is missing.
// Names and path must not be null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::platform {

uint32_t ReadProfileInt(const char* section, const char* key, int32_t default_value,
                        const char* path);

std::string ReadProfileString(const char* section, const char* key, const char* default_value,
                              size_t capacity, const char* path);

}  // namespace tarnwick::platform
