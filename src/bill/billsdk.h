// The SDK's signed-bill entry points: composing a signed-bill PDF and
// registering it, and the enforced documents that go with every container.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "sdk/sdksession.h"

// One file of a container being composed: its local path and four flags.
struct ContainerAttachment {
  std::string path;
  uint8_t reserved = 0;
  uint8_t upload = 0;
  uint8_t enforced = 0;
  uint8_t signedBill = 0;
};

// Signs the one PDF the description names into outputPath and registers it
// with the provider (protocol "B"). The operation object with the
// transaction id, or null with the thread's error set.
OpObject* createVantellePDF(SdkSession* session, const Json* description, const std::string& outputPath,
                            const std::string& recipient, const std::string& subject);

// Fetches the provider's enforced documents into the attachments folder
// (verified copies are kept) and appends them to the list. 0 done, 59 no
// reply, 99 an invalid session or a document that cannot be fetched or verified.
int64_t EnsureEnforcedDocuments(SdkSession* session, std::vector<ContainerAttachment>* attachments);

// The attachments folder of the enforced documents (made on demand).
std::string enforcedDocumentsFolder();
