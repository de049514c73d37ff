// Publishing files of a box under download links: marking files and versions for the push thread, and forming the links.
#pragma once
#include <cstdint>
#include <string>

// Marks the current versions of every file at or below filePart ("" the whole
// box), or with an object name that one version of the file filePart, for
// publishing, and returns their links, each followed by a line feed. A
// version goes to the upload side directly when the file in the box folder is
// its cached current version; otherwise the file gets the request (and the
// walk goes on with the next file). Versions above the setting publishLimit
// are refused with a message. "" when nothing was handled or on failure.
std::string publishFile(int64_t boxId, const std::string& boxName, const std::string& filePart,
                        const std::string& objectName);

// Withdraws the publish requests at or below filePart and asks for the
// unpublishing of what is already handed on or published. 0, or the code of
// loadBoxCredentials; 77 for a file part that is not a box path.
int64_t unpublishFile(int64_t boxId, const std::string& boxName, const std::string& filePart);

// The links of everything at or below filePart that has a publish event and
// is published or requested; "" when there are none or on failure.
std::string getPublishLinks(int64_t boxId, const std::string& boxName, const std::string& filePart);

// providerUrl + "pb/" + box object name + "/" + node id + "/" + server id +
// "/" + link id. With hashed 1 the fifth argument is the file's path and the
// link id is sha1Hex(path) + "/" + the path's last component; otherwise it is
// the link id itself. Nothing in it is escaped.
std::string makePublishLink(const std::string& providerUrl, const std::string& boxObjectName, int64_t nodeId,
                            int64_t fileServerId, const std::string& nameOrLinkId, uint8_t hashed);

// The first 20 characters of the upper-case hex SHA-1 of the text.
std::string sha1Hex(const std::string& text);

// A link as it is shown or opened: the part after its last "/" (the file's
// name) percent-encoded, every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%XX".
// The stored link and its link id stay as they are.
std::string publishLinkForDisplay(const std::string& link);
