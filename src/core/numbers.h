// Number texts for people: byte counts with a unit, decimal numbers, and version comparison.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A floating-point value with up to ten decimals, "." as the decimal point,
// trailing zeros and then a trailing point removed (1024.0 -> "1024").
std::string NumberText(double value);

// The byte count with a unit of " B", " KB", " MB" or " GB" for the given base;
// every unit above bytes keeps one decimal (rounded half away from zero).
std::string FormatSize(double base, double bytes);
std::string FormatSize1024(double bytes);

// -1 when version a is lower, 0 when equal, 1 when higher. "V"/"v" are ignored,
// "-" and "_" count as "."; fields compare as decimal numbers.
int64_t CompareVersions(std::string_view a, std::string_view b);
