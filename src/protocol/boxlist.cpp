/*
 * Edits the user's box list at the provider and the invitation text in the boxes table. A list
 * change fetches the array, alters it in memory and posts all of it back, so nothing takes effect
 * before that final post. The template functions work on the database alone.
 */
#include "protocol/boxlist.h"

#include "core/log.h"
#include "core/threadblock.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/db.h"

int64_t addToBoxList(const std::string& zuid, const std::string& uid, const std::string& name,
                     const std::string& description, const std::string& data) {
  VLOG(LL_VERB, "zuid: " + zuid + " uid: " + uid + " name:" + name + " desc:" + description);
  auto list = postGetBoxList();
  if (!list) return threadBlock().sdkLastError;
  if (!list->is_array()) {
    // Writing back anything else would replace the user's whole list.
    VLOG(LL_CRIT, "box list is not an array; not adding " + uid);
    return DB_ERROR;
  }
  for (const auto& entry : *list) {
    auto it = entry.is_object() ? entry.find("uid") : entry.end();
    std::string entryUid = it != entry.end() && it->is_string() ? it->get<std::string>() : "";
    // The comparison is exact: the same hex uid in another letter case counts as a new box.
    if (entryUid == uid) {
      VLOG(LL_WARN, "not updating already existing box " + uid);
      return 0;
    }
  }
  BoxListJson entry = BoxListJson::object();
  entry["zuid"] = zuid;
  entry["uid"] = uid;
  entry["name"] = name;
  entry["description"] = description;
  entry["data"] = data;
  list->push_back(std::move(entry));
  return postSetBoxList(*list);
}

int64_t removeFromBoxList(const std::string& uid) {
  VLOG(LL_VERB, "uid: " + uid);
  auto list = postGetBoxList();
  if (!list || !list->is_array()) return 0;
  for (auto it = list->begin(); it != list->end(); ++it) {
    // Callers pass the z-base-32 uid here, not the hex one that addToBoxList compares.
    if (getBoxUidFromJson(*it) == uid) {
      VLOG(LL_VERB, "found: " + uid);
      list->erase(it);
      (void)postSetBoxList(*list);
      // Erasing invalidates the iterator, so the loop must stop here; a later duplicate stays
      // listed.
      break;
    }
  }
  return 0;
}

std::string getBoxTemplate(int64_t boxId) {
  VLOG(LL_VERB, "Retrieving invitation template for boxId [" + std::to_string(boxId) + "]...");
  if (sqlQuery("SELECT invTemplate FROM boxes WHERE id = ?", {boxId}, 1, 0) != 0) return "";
  std::string text = sqlText(0);
  sqlFinish();
  return text;
}

int64_t setBoxTemplate(int64_t boxId, const std::string& text) {
  VLOG(LL_VERB, "Updating template for boxId [" + std::to_string(boxId) + "]...");
  // Success is 1 here, the reverse of sqlExec and the list functions, where it is 0.
  return sqlExec("UPDATE boxes SET invTemplate = ? WHERE id = ?", {text, boxId}, 1) == 0 ? 1 : 0;
}
