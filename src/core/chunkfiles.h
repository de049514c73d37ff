// The files of an encrypted chunk folder: chunk n is "<n>_" followed by the
// 40 hex digits of its SHA-1. Half-made files ("<n>_", "<n>_<h>.dec") and
// strays are never taken for a chunk.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

bool isChunkFileOf(std::string_view name, int64_t n);

// The entry of chunk n in the folder, "" when there is none. Of two
// candidates (which a sound folder never holds) the smaller name wins, so
// every reader takes the same one. When the folder cannot be listed the
// result is "" and *error (when given) is 69, else 0.
std::string findChunkFile(const std::string& folder, int64_t n, int64_t* error = nullptr);

// Every chunk file of the folder by its number (the smaller name when a
// number has two); nullopt when the folder cannot be listed.
std::optional<std::map<int64_t, std::string>> listChunkFiles(const std::string& folder);
