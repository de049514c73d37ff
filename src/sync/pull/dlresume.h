// Download resume: finishes the downloads whose chunk folders an earlier pass or run left in downloads/.
#pragma once
#include <cstdint>

// Works through every chunk folder of downloads/ (dot entries skipped).
// 1 when the last folder that got as far as its chunks fetched, decrypted and
// placed them, else 0 (also when there was nothing to do): a folder whose
// placement failed is taken up again after the download thread's idle wait,
// never at once.
int64_t dlResumer();
