// PDF documents made at bench time for the benchmarks of the PDF reader and
// the signed bill, and the file they are written to.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pdfdocs {

inline void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Object n of a document of small objects: 1 is the catalog, 2 an empty page
// tree, the others small dictionaries.
inline std::string smallObject(int64_t n) {
  if (n == 1) return "<< /Type /Catalog /Pages 2 0 R >>";
  if (n == 2) return "<< /Type /Pages /Kids [] /Count 0 >>";
  return "<< /N " + std::to_string(n) + " >>";
}

// Objects 1 to `count` with a classic cross-reference table; bodyOf(n) is
// the body of object n.
template <typename BodyOf>
std::string classicDocument(int64_t count, BodyOf bodyOf) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  offsets.reserve(static_cast<size_t>(count));
  for (int64_t n = 1; n <= count; ++n) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(n) + " 0 obj\n" + bodyOf(n) + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(count + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(count + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace pdfdocs
