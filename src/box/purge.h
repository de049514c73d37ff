// Requests that reach beyond this computer: purging the past versions of files and deleting a trashed file from the provider for good.
#pragma once
#include <cstdint>
#include <string>

// The result of serverDelete for a member whose role does not allow deleting
// files from the provider (a number of the error-message table).
inline constexpr int64_t SERVER_DELETE_NOT_ALLOWED = 207;

// Puts the purge mark on every subscribed, not deleted file at or below
// filePart that has more than one version, and has the folders around it
// looked at again. 1 done; 0 for box id 0, a file part that is not a box path,
// or when the mark could not be set.
int64_t zapPast(int64_t boxId, const std::string& boxName, const std::string& filePart);

// Marks a trashed file for deletion on the provider and records the deletion
// event for the push thread. 0 done; the code of loadBoxCredentials; 77 for a
// path that is not a box path; SERVER_DELETE_NOT_ALLOWED when the member's role
// lacks the right (nothing changed).
int64_t serverDelete(int64_t boxId, int64_t fileId, const std::string& boxName, const std::string& path);
