// What the box layer's statements over file rows share: bit masks as SQL
// texts and the check of a file part given by a caller.
#pragma once
#include <string>

#include "core/safepath.h"
#include "store/dbconst.h"

inline const std::string kDeleted = std::to_string(FILE_PERM_DELETED);
inline const std::string kFolderOrDeleted = std::to_string(FILE_PERM_MASK_LIVE);

// "" stands for the whole box; anything else must be a box path.
inline bool usableFilePart(const std::string& filePart) { return filePart.empty() || isValidBoxPath(filePart); }
