// vlcli: composes, reads and checks signed-bill documents from the command line.
//   vlcli compose IN OUT [RECIPIENT [PROVIDER]]  prints key, hashcode and documenthash
//   vlcli parse IN                               prints the check code and the digest members
//   vlcli verify IN KEY                          prints the check code with that key
// The exit code is the module's result (0 or a code for compose, the check
// code for parse and verify); a failed compose leaves no output file.
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "bill/signedbill.h"

namespace {

struct Open {
  PdfContext context;
  VLDocument doc;
  int64_t input = 0;
  ~Open() {
    VPPFreeDoc(&doc);
    freePdfContext(&context);
    if (input) vpp_fileClose(input);
  }
};

int64_t openDoc(Open& o, const char* path) {
  vpp_useFileMethods();
  o.context.methods = vpp_fileMethods();
  int64_t rc = initPdfContext(&o.context);
  if (rc) return rc;
  o.input = vpp_fileOpen(path);
  if (!o.input) return 60;
  return VLInitDoc(&o.doc, &o.context, o.input);
}

int compose(const char* in, const char* out, const char* recipient, const char* provider) {
  Open o;
  int64_t rc = openDoc(o, in);
  if (rc) {
    std::printf("result %lld\n", static_cast<long long>(rc));
    return static_cast<int>(rc);
  }
  if (isVantelleDoc(&o.doc)) {
    std::printf("result 78\n");
    return 78;
  }
  int64_t output = vpp_fileOpen(out, true);
  if (!output) return 69;
  o.doc.recipient = recipient;
  o.doc.providerUrl = provider;
  rc = VLCreateDoc(&o.doc, output);
  vpp_fileClose(output);
  std::printf("result %lld\n", static_cast<long long>(rc));
  if (rc) {
    ::unlink(out);
    return static_cast<int>(rc);
  }
  std::printf("key %s\nhashcode %s\ndocumenthash %s\n", o.doc.key.c_str(), o.doc.digestHashcode.c_str(),
              VPPGetDocumentHash(o.doc.document.get()).c_str());
  return 0;
}

int parse(const char* in, const char* key) {
  Open o;
  int64_t rc = openDoc(o, in);
  if (rc) {
    std::printf("result %lld\n", static_cast<long long>(rc));
    return static_cast<int>(rc);
  }
  int64_t verdict = VLParseDoc(&o.doc);
  if (key && verdict == VL_VALID) verdict = VLVerifyDoc(&o.doc, key);
  std::printf("result %lld %s\n", static_cast<long long>(verdict), VLCheckCodeText(verdict).c_str());
  std::printf("hashcode %s\ndocumenthash %s\n", o.doc.digestHashcode.c_str(), o.doc.documentHash.c_str());
  for (const auto& [name, value] : o.doc.digestValues) std::printf("member %s=%s\n", name.c_str(), value.c_str());
  return static_cast<int>(verdict);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "compose") == 0)
    return compose(argv[2], argv[3], argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "");
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2], nullptr);
  if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return parse(argv[2], argv[3]);
  std::fprintf(stderr, "usage: vlcli compose IN OUT [RECIPIENT [PROVIDER]] | parse IN | verify IN KEY\n");
  return 2;
}
