// The date text that containers and signed-bill digests carry.
#pragma once
#include <cstdint>
#include <string>

// `unixSeconds` as local time in the form "YYYY/MM/DD hh:mm:ss".
std::string formatCreationDate(int64_t unixSeconds);
