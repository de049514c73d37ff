#include "core/safepath.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/appstate.h"
#include "core/log.h"
#include "core/strings.h"

bool isValidBoxPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    for (char c : comp) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isValidObjectName(std::string_view name) {
  if (name.size() < 12 || name.size() > 128) return false;
  bool allDigits = true;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    bool ok = digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
    if (!digit) allDigits = false;
  }
  return !allDigits;
}

bool isValidCipherRecipe(std::string_view recipe) {
  static constexpr std::string_view kPrefix = "cbc-aes-256|";
  if (recipe.size() != kPrefix.size() + 32 || recipe.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : recipe.substr(kPrefix.size())) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

namespace {

// realpath as a std::string; "" when it cannot be resolved.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return "";
  return buf;
}

bool isInside(const std::string& canonicalRoot, const std::string& canonical) {
  if (canonical == canonicalRoot) return true;
  std::string prefix = canonicalRoot == "/" ? "/" : canonicalRoot + "/";
  return canonical.compare(0, prefix.size(), prefix) == 0;
}

// The full check: the root and every existing component resolved, each
// compared with the resolved root.
int64_t resolvedWalk(const std::string& root, const std::string& base, std::string_view rel, bool leafMayBeLink) {
  std::string canonicalRoot = resolved(base);
  if (canonicalRoot.empty()) return SP_OK;
  // Walk the components that exist; the first missing one ends the walk,
  // since nothing below it exists either.
  std::string current = base == "/" ? "" : base;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    bool last = slash == std::string_view::npos;
    current += "/" + std::string(rel.substr(start, last ? std::string_view::npos : slash - start));
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) break;
    if (last && leafMayBeLink && S_ISLNK(st.st_mode)) break;
    std::string real = resolved(current);
    // A dangling link resolves to nothing: treat it as leading outside,
    // since writing through it would create its target wherever it points.
    if (real.empty() || !isInside(canonicalRoot, real)) {
      VLOG(LL_WARN, "Path [" + std::string(rel) + "] leads out of [" + root + "]");
      return SP_ESCAPES;
    }
    if (last) break;
    start = slash + 1;
  }
  return SP_OK;
}

// The common case in one lstat per existing component and no resolving: an
// entry that is not a link lies inside its parent (no component is "." or
// ".."), so a path whose existing components are all plain entries lies
// inside the root, wherever the root itself resolves to. false when a link
// was met (the full check decides then). Nothing is remembered between calls:
// a folder swapped for a link a moment ago is seen as the link it now is.
bool plainWalk(std::string& joined, size_t relStart, bool leafMayBeLink, struct stat* leaf) {
  if (joined.size() >= PATH_MAX) return false;
  size_t end = relStart;
  while (true) {
    end = joined.find('/', end + 1);
    const bool last = end == std::string::npos;
    struct stat st {};
    int rc;
    if (last) {
      rc = lstat(joined.c_str(), &st);
    } else {
      joined[end] = '\0';  // the prefix up to this component, without a copy
      rc = lstat(joined.c_str(), &st);
      joined[end] = '/';
    }
    if (rc != 0) return true;  // missing: nothing below it exists either
    if (last && leaf) *leaf = st;
    if (S_ISLNK(st.st_mode)) return last && leafMayBeLink;
    if (last) return true;
  }
}

}  // namespace

int64_t joinInsideRoot(const std::string& root, std::string_view rel, std::string* out, bool leafMayBeLink,
                       struct stat* leaf) {
  if (!isValidBoxPath(rel) || root.empty()) {
    VLOG(LL_WARN, "Refusing path [" + std::string(rel) + "] below [" + root + "]");
    return SP_INVALID;
  }
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string joined = (base == "/" ? "" : base) + "/" + std::string(rel);
  const size_t relStart = joined.size() - rel.size() - 1;  // the "/" before rel
  if (leaf) *leaf = {};
  if (!plainWalk(joined, relStart, leafMayBeLink, leaf)) {
    int64_t rc = resolvedWalk(root, base, rel, leafMayBeLink);
    if (rc != SP_OK) return rc;
    if (leaf && lstat(joined.c_str(), leaf) != 0) *leaf = {};
  }
  if (out) *out = std::move(joined);
  return SP_OK;
}

bool isValidBoxName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || !isValidBoxPath(name)) return false;
  auto pattern = appState.invalidNamePattern;
  return !(pattern && regexSearch(*pattern, name));
}
