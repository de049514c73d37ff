// The SDK's signed-bill entry points.
#include "bill/billsdk.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bill/signedbill.h"
#include "core/datapaths.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/randomhex.h"
#include "sdk/account.h"
#include "sdk/sdkfiles.h"
#include "sdk/sdkrequest.h"

namespace {

// archive_write_free also closes a writer that is still open, so the early returns in writePackage
// need no cleanup of their own.
struct ArchiveFree {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};

// "/a/b.pdf" gives "b.pdf"; a path without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares device and inode rather than text, so a symbolic link, a hard link or another spelling
// of the path still counts as the same file. If either path does not exist, the answer is false,
// which is the normal case for a new output.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The upload package: one entry "f1-<name>" holding the input as it is.
int64_t writePackage(const std::string& packagePath, const std::string& inputPath) {
  // Results: 0 written, 60 the input cannot be opened, 69 the package cannot be created or the
  // input cannot be read, 99 the archive writer failed.
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), packagePath.c_str()) != ARCHIVE_OK) {
    VLOG(LL_CRIT, "cannot create the upload package " + packagePath);
    return 69;
  }
  const int fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // fstat asks the open descriptor, so size and time belong to the very file that is read below,
  // even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return 60;
  }
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), ("f1-" + fileName(inputPath)).c_str());
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  int64_t result = archive_write_header(a.get(), e.get()) == ARCHIVE_OK ? 0 : 99;
  char buffer[65536];
  while (result == 0) {
    // An interrupted read is repeated. End of file (0) leaves the loop with result still 0, a read
    // error leaves it with 69, and a short write ends it through the loop condition with 99.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = 69;
    if (n <= 0) break;
    if (archive_write_data(a.get(), buffer, static_cast<size_t>(n)) != n) result = 99;
  }
  ::close(fd);
  // Closing writes the zip's directory, so a failure here spoils the package even when the data
  // went through. An earlier error is kept.
  if (archive_write_close(a.get()) != ARCHIVE_OK && result == 0) result = 99;
  return result;
}

// Accepts a name that stays inside the folder it is appended to: "terms.pdf" passes,
// "../terms.pdf" fails at its slash. Control characters are refused too.
bool plainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// Hex digits compare without regard to case, so "AB" equals "ab". An empty hash matches nothing,
// not even another empty one; a reply entry without a hash therefore cannot pass as verified.
bool sameHash(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Argument and session checks come before newOpObj, so they can return without cleanup. After that
// the work runs inside a lambda in which each failing step sets error and returns, and the code
// behind it releases everything in one place for success and failure alike.
OpObject* createVantellePDF(SdkSession* session, const Json* description, const std::string& outputPath,
                            const std::string& recipient, const std::string& subject) {
  sdkSetError(0);
  if (!isValidSession(session)) return nullptr;
  if (!session->connected) {
    sdkSetError(SDK_NOT_CONNECTED);
    return nullptr;
  }
  if (!description) {
    VLOG(LL_CRIT, "pdf JSON needs to be set");
    sdkSetError(SDK_MISSING_ARG);
    return nullptr;
  }
  if (!description->is_object() || description->size() != 1) {
    VLOG(LL_CRIT, "pdf JSON needs to have exactly 1 file entry");
    sdkSetError(SDK_INVALID_ARG);
    return nullptr;
  }
  // The description maps the input path to its options, for example {"/tmp/a.pdf": {"upload":
  // true}}.
  const std::string inputPath = description->begin().key();
  const Json& entry = description->begin().value();
  if (inputPath.empty() || outputPath.empty() || recipient.empty()) {
    sdkSetError(SDK_MISSING_ARG);
    return nullptr;
  }
  if (hasMultipleAddresses(recipient)) {
    VLOG(LL_CRIT, "Multiple recipients are not supported: " + recipient);
    sdkSetError(79);
    return nullptr;
  }
  int64_t userId = 0;
  // stoll throws on empty, non-numeric or too large text. Such an id becomes 0 and is refused
  // below together with the other ids under 2.
  try {
    userId = std::stoll(session->identity.UserID);
  } catch (...) {
    userId = 0;
  }
  if (userId < 2) {
    sdkSetError(76);
    return nullptr;
  }
  OpObject* op = newOpObj(session);
  if (!op) return nullptr;

  PdfContext context;
  VLDocument doc;
  int64_t input = 0, output = 0;
  std::string temporary, package;
  int64_t error = 0;
  [&] {
    vpp_useFileMethods();
    setDocIoMethods(&context, vpp_fileMethods());
    struct stat st {};
    // Directories, other special files and empty files are refused before the open; a handle of 0
    // means the open failed.
    if (::stat(inputPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !(input = vpp_fileOpen(inputPath))) {
      VLOG(LL_CRIT, "cannot open input file: " + inputPath);
      error = 60;
      return;
    }
    if (int64_t rc = initPdfContext(&context)) {
      VLOG(LL_CRIT, "failed VLInit error: " + std::to_string(rc));
      error = 75;
      return;
    }
    VLOG(LL_VERB, "creating " + outputPath + " from " + inputPath);
    if (int64_t rc = VLInitDoc(&doc, &context, input)) {
      VLOG(LL_CRIT, "failed VLInitDoc error: " + std::to_string(rc));
      error = rc;
      return;
    }
    if (isVantelleDoc(&doc)) {
      VLOG(LL_WARN, "File is already a Vantelle document");
      error = 78;
      return;
    }
    // Writing over the input would destroy what is being read.
    if (sameFile(inputPath, outputPath)) {
      VLOG(LL_CRIT, "the output " + outputPath + " is the input");
      error = SDK_MISSING_ARG;
      return;
    }
    temporary = temporaryBeside(outputPath);
    if (!(output = vpp_fileOpen(temporary, true))) {
      VLOG(LL_CRIT, "Couldn't open " + outputPath + ".");
      // Nothing was opened under this name, so the cleanup must not remove it.
      temporary.clear();
      error = 69;
      return;
    }
    setDocSenderIdentity(&doc, &session->identity);
    setDocProviderUrl(&doc, session->providerURL);
    setDocRecipient(&doc, recipient);
    if (int64_t rc = VLCreateDoc(&doc, output)) {
      VLOG(LL_CRIT, "failed to create Vantelle document: " + std::to_string(rc));
      error = SDK_FAILURE;
      return;
    }
    // Closing before the registration brings late write errors to light while the operation can
    // still be abandoned. The handle is zeroed on both paths so that the cleanup does not close it
    // twice.
    if (vpp_fileClose(output) != 0) {
      output = 0;
      error = 69;
      return;
    }
    output = 0;
    // op carries these values into the registration call; key, hash and input path are emptied
    // again before op is returned.
    op->containerKey = doc.key;
    op->containerHash = doc.digestHashcode;
    op->inputFile = inputPath;
    op->recipientAddress = recipient;
    op->subject = subject;
    // Without "upload" the package path stays empty and is handed to the registration that way.
    if (jsonGetBoolean(&entry, "upload", false)) {
      package = GetSdkTempPath() + "vantix-" + GenerateRandomHEX(64) + ".zip";
      op->attachments.clear();
      if (int64_t rc = writePackage(package, inputPath)) {
        error = rc;
        return;
      }
      // The attachment gets the bare file name, not the local path. Entries of "meta" that are not
      // strings are passed over.
      OpAttachment attachment;
      attachment.name = fileName(inputPath);
      if (const Json* meta = jsonMemberOfType(&entry, "meta", JSON_ARRAY))
        for (const Json& t : *meta)
          if (t.is_string()) attachment.texts.push_back(t.get<std::string>());
      op->attachments.push_back(attachment);
    }
    const std::string tids = vantixInitTransaction(op, "", 0, "B", package, "");
    if (tids.empty()) {
      VLOG(LL_CRIT, "failed to register Vantelle document: " + tids);
      // The fallback keeps error from staying 0, which the code after the lambda would take for
      // success.
      error = sdkLastError() ? sdkLastError() : SDK_FAILURE;
      return;
    }
    VLOG(LL_VERB, "Successfully created Vantelle document with transaction id: " + tids);
    op->transactionId = tids;
    // The signed copy takes its name only when everything else worked.
    if (::rename(temporary.c_str(), outputPath.c_str()) != 0) {
      VLOG(LL_CRIT, "cannot rename " + temporary + " to " + outputPath + ": " + std::strerror(errno));
      error = 69;
      return;
    }
    temporary.clear();
  }();

  // The package was needed just for the registration, so it goes on success as well.
  if (!package.empty()) std::remove(package.c_str());
  // The document goes before the context, because vpp_freeDocTables finishes a running digest
  // through the document's context pointer.
  VPPFreeDoc(&doc);
  freePdfContext(&context);
  if (input) vpp_fileClose(input);
  if (output) vpp_fileClose(output);
  // Only the temporary file goes: an older file under the output's name stays.
  if (!temporary.empty()) std::remove(temporary.c_str());
  if (error) {
    VLOG(LL_CRIT, "deleting output file because: " + std::to_string(error));
    vantixFreeOpObj(op);
    // Set after the cleanup, so that no call made there can replace the error the caller reads.
    sdkSetError(error);
    return nullptr;
  }
  op->containerKey.clear();
  op->containerHash.clear();
  op->inputFile.clear();
  sdkSetError(0);
  return op;
}

// The result of mkdir is not looked at, since it also reports an error when the folder already
// exists.
std::string enforcedDocumentsFolder() {
  const std::string folder = GetSdkDataPath(0) + "vantix_attachments/";
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

// Works through the provider's list one document at a time: check name and URL, keep the local
// copy if its hash matches, otherwise download, verify and rename. The first document that fails
// ends the call with 99; entries appended before it stay in the caller's list.
int64_t EnsureEnforcedDocuments(SdkSession* session, std::vector<ContainerAttachment>* attachments) {
  if (!isValidSession(session) || !attachments) return 99;
  const std::string folder = enforcedDocumentsFolder();
  JsonDoc reply = getEncodedResponse(session, R"({"op":"requestEnforced"})", "requestEnforced", 0, 1, "", "");
  if (!reply) return 59;
  const Json* files = jsonMemberOfType(reply.get(), "files", JSON_ARRAY);
  // A reply without a "files" array, or with an empty one, means there is nothing to enforce.
  if (!files || files->empty()) return 0;
  for (const Json& f : *files) {
    const std::string name = jsonGetString(&f, "file", "");
    const std::string url = jsonGetString(&f, "url", "");
    const std::string hash = jsonGetString(&f, "hash", "");
    // The name becomes a path in the folder and the file is fetched from the
    // URL: one plain name only, and only over a checked connection.
    if (!plainName(name)) {
      VLOG(LL_CRIT, "refusing enforced document name [" + name + "]");
      return 99;
    }
    if (url.rfind("https://", 0) != 0) {
      VLOG(LL_CRIT, "refusing enforced document " + name + " from [" + url + "]");
      return 99;
    }
    const std::string path = folder + name;
    if (!sameHash(HashOfFile(path, "sha-256"), hash)) {
      const std::string fetched = temporaryBeside(path) + ".new";
      const int64_t rc = downloadToFile(url, fetched, session->curlCtx.get());
      if (rc) {
        VLOG(LL_CRIT, "cannot fetch enforced document " + name + ": " + std::to_string(rc));
        return 99;
      }
      // The hash is checked while the download still has its temporary name, so a mismatch leaves
      // the file under the final name untouched.
      if (!sameHash(HashOfFile(fetched, "sha-256"), hash)) {
        VLOG(LL_CRIT, "enforced document " + name + " does not match its hash");
        std::remove(fetched.c_str());
        return 99;
      }
      if (::rename(fetched.c_str(), path.c_str()) != 0) {
        std::remove(fetched.c_str());
        return 99;
      }
    }
    ContainerAttachment a;
    a.path = path;
    a.enforced = 1;
    attachments->push_back(a);
  }
  return 0;
}
