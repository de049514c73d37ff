// A pulled record's fields read the lenient way, and whether its numbers and names may be used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

// Highest file size a record may announce (16 TiB).
inline constexpr int64_t PULL_MAX_SIZE = int64_t{1} << 44;
// Highest node number a record may carry; known-highest lists never grow beyond it.
inline constexpr int64_t PULL_MAX_NODE = 65535;

// Longest name of one path component a record may bring.
inline constexpr size_t MAX_COMPONENT = 255;

// A number read the lenient way of the record formats: the leading decimal
// digits of a text (a "-" before them makes it negative); 0 for anything
// else, and for a value beyond 64 bits.
int64_t leadingNumber(std::string_view text);

// A record number: the text of a JSON string member holding only decimal
// digits, within [minimum, maximum]; -1 otherwise (missing, another JSON type,
// a sign, other characters, out of range).
int64_t recordNumberIn(const Json& record, const char* name, int64_t minimum, int64_t maximum);

// A string member of a record; "" when it is missing or not a string.
inline std::string recordField(const Json& record, const char* name) { return jsonGetString(&record, name, ""); }
// The number of a string member, read the lenient way (leadingNumber).
inline int64_t recordNumber(const Json& record, const char* name) { return leadingNumber(recordField(record, name)); }

// Why a record's own numbers are not usable ("" when they are).
std::string recordNumbersProblem(const Json& record);
// Why a decrypted name may not be used as a path in the box ("" when it may).
std::string pulledNameProblem(const std::string& name, bool folder);
