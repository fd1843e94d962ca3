// Reading INI files (GetPrivateProfileIntA and GetPrivateProfileStringA).
//
// Section and key names match without regard to ASCII case; the first
// matching section and key win. Values are trimmed of blanks around them.
// Both implementations behave as Windows does under Wine, and one table of
// cases runs against both:
//  - the integer reader returns `default_value` for a missing file, section or
//    key and for an empty value; otherwise it skips leading blanks, takes an
//    optional sign, reads a 0x prefix as hexadecimal, and stops at the first
//    character that is not a digit ("65abc" gives 65, "abc" gives 0, "-1"
//    gives 0xFFFFFFFF, which callers read as -1 when they want a sign);
//  - the string reader returns at most `capacity` - 1 characters of the value,
//    or of `default_value` when the key is missing.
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
