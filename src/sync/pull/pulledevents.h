// Pulled event records: one record of a pull reply whose "table" is "events".
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

// 0 when the record was not applied (the pass stops applying that reply),
// anything else when it was.
int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record);
