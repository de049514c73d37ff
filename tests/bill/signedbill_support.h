// Composing and checking signed-bill documents through the file methods, for the tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "bill/signedbill.h"

namespace {

// One document opened through the file methods and the SDK's parser set-up.
struct Opened {
  PdfContext context;
  VLDocument doc;
  int64_t input = 0;
  int64_t init = -1;
  // Keeps the result of VLInitDoc in init instead of failing, so that tests can open documents
  // meant to be refused. Callers must check init before using doc.
  explicit Opened(const std::string& path) {
    vpp_useFileMethods();
    context.methods = vpp_fileMethods();
    EXPECT_EQ(initPdfContext(&context), 0);
    input = vpp_fileOpen(path);
    EXPECT_NE(input, 0) << path;
    init = VLInitDoc(&doc, &context, input);
  }
  // Releases in reverse order: the document, then the context it was read with, then the file.
  // This also runs after a failed init.
  ~Opened() {
    VPPFreeDoc(&doc);
    freePdfContext(&context);
    if (input) vpp_fileClose(input);
  }
};

struct Composed {
  int64_t rc = -1;
  std::string key, hashcode, documentHash;
};

Composed compose(const std::string& in, const std::string& out, const std::string& recipient = "bob@example.org") {
  Composed c;
  Opened o(in);
  if (o.init) {
    c.rc = o.init;
    return c;
  }
  // Decided before the output is opened, so a refused document leaves no file.
  if (isVantelleDoc(&o.doc)) {
    c.rc = 78;
    return c;
  }
  int64_t output = vpp_fileOpen(out, true);
  o.doc.recipient = recipient;
  o.doc.providerUrl = "https://provider.example/";
  c.rc = VLCreateDoc(&o.doc, output);
  vpp_fileClose(output);
  // A failed run may have written part of the output, so the file is removed.
  if (c.rc) std::remove(out.c_str());
  c.key = o.doc.key;
  c.hashcode = o.doc.digestHashcode;
  c.documentHash = VPPGetDocumentHash(o.doc.document.get());
  return c;
}

struct Checked {
  int64_t parsed = -1, verified = -1;
  std::string documentHash, hashcode;
  std::map<std::string, std::string> members;
};

// parsed stays -1 if the document cannot be opened, and verified stays -1 unless parsing gave
// VL_VALID, so -1 means that the step was not reached.
Checked check(const std::string& path, const std::string& key) {
  Checked c;
  Opened o(path);
  if (o.init) return c;
  c.parsed = VLParseDoc(&o.doc);
  c.documentHash = VLGetDigestValue(&o.doc, "DocumentHashcode");
  c.hashcode = VLGetDigestHashcode(&o.doc);
  c.members = o.doc.digestValues;
  if (c.parsed == VL_VALID) c.verified = VLVerifyDoc(&o.doc, key);
  return c;
}

}  // namespace
