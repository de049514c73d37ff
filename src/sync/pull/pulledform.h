// A pulled record read once into the form the hold rule asks: its table and numbers, what it changes, its subject, its author and the paths in the box it touches.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/pull/holdrule.h"

struct PulledRecord {
  std::string table;
  int64_t node = 0;  // its numbers; 0 when they are not usable
  int64_t id = 0;
  int64_t microTime = 0;  // its time at the provider: with node and number its place in the provider's order
  ChangeKind kind = ChangeKind::Other;
  std::string subject;  // as recordSubject gives it
  // Who made it as the provider gives it (a version's or an event's
  // "email"); "" for the records that name nobody (files, members).
  std::string author;
  // The paths in the box it touches: a file or folder record its own name, a
  // version or file event its file's path here, a rename also the source and
  // target it names. Only with `withPaths`.
  std::vector<std::string> paths;
  std::string from, to;  // a rename's source and target as it names them (withPaths)
  std::string here;      // a file event's: where its subject is here, "" when it is not (withPaths)
};

// Reads `record` of `table`. With `withPaths` the names are decrypted under
// `boxKey` and the subject's row looked up (on this thread's connection).
PulledRecord readPulledRecord(int64_t boxId, const std::string& boxKey, const std::string& table, const Json& record,
                              bool withPaths);

// The key of a held or refused record of the box: "<boxId>|<table>|<node>|<id>".
std::string pulledRecordKey(int64_t boxId, const PulledRecord& r);

// Decrypts the hex `cipherHex` under `key` with the recipe "<algorithm>|<iv>"
// to its plain bytes, all of them (a NUL inside stays, so that the name
// checks see what a path would be made of). false when it does not decrypt.
bool decryptRecordName(const std::string& recipe, const std::string& cipherHex, const std::string& key,
                       std::string& out);
// A rename event's two paths, decrypted as its recipe says. false when either does not decrypt.
bool decryptRenameDetails(const Json& record, const std::string& boxKey, std::string& from, std::string& to);
