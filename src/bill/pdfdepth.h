// Nesting guard of the PDF reader: dictionaries, arrays and references recurse,
// and a document must not be able to drive that recursion into the stack's end.
#pragma once
#include "bill/pdflog.h"
#include "bill/pdfparser.h"

class VppDepthGuard {
 public:
  explicit VppDepthGuard(VppDocument* doc) : doc_(doc) {
    if (++doc_->depth > kVppMaxDepth) {
      ok_ = false;
      PLOG(LL_WARN, "nesting deeper than " + std::to_string(kVppMaxDepth));
    }
  }
  ~VppDepthGuard() { --doc_->depth; }
  VppDepthGuard(const VppDepthGuard&) = delete;
  VppDepthGuard& operator=(const VppDepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  VppDocument* doc_;
  bool ok_ = true;
};
