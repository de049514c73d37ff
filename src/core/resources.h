// Files carried inside the program (language tables, window definitions, schema, images).
#pragma once
#include <optional>
#include <string_view>
#include <vector>

// The content of resources/<name>, or nothing when the program carries no such file.
std::optional<std::string_view> findResource(std::string_view name);
// Every carried file's name, relative to resources/.
std::vector<std::string_view> resourceNames();
