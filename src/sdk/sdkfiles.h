// Files fetched by the SDK.
#pragma once
#include <cstdint>
#include <string>

struct CurlContext;

// One GET of url into outputFile. The file appears only whole: the body goes
// to a temporary file beside it that is renamed on success. 0, 70 the file
// cannot be written, 99 failure (a status other than 200 included).
int64_t downloadToFile(const std::string& url, const std::string& outputFile, const CurlContext* ctx);

// A name beside `path`, in the same folder, that no one else uses.
std::string temporaryBeside(const std::string& path);
