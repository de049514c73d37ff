// The one compiled table of the SDK's trust anchors: provider signature keys, clearing keys, the built-in default identity, the lookup hosts and the update server with its signing keys.
#pragma once
#include <array>
#include <string>

// Every key is an RSA public key written as upper-case hex of its DER
// SubjectPublicKeyInfo. Nothing at run time changes this table: no setting and
// no environment variable. The development slots (provider key 1, clearing key
// "1") are filled only in the developer build (VANTORO_DEV_BUILD) and stay
// empty otherwise.
struct KeyTable {
  // Provider signature keys by index; 0 stays empty, 1 is the development slot,
  // 2 to 4 are the production slots.
  std::array<std::string, 5> providerKeys;
  std::string clearingKeyId;     // production clearing key id ("5")
  std::string clearingKey;
  std::string devClearingKeyId;  // developer build only ("1")
  std::string devClearingKey;
  // The built-in default identity as key=value lines, without its private key.
  std::string builtInIdentityPublic;
  // The default of the configuration value that holds the built-in default
  // identity's private key.
  std::string builtInIdentityPrivateKeyDefault;
  // The provider lookup hosts are prefix + 1..3 + suffix, reached over https.
  std::string lookupHostPrefix;
  std::string lookupHostSuffix;
  // The maker's web site (https, ending in "/"): the provider list
  // "providerlist.json" and the sign-up page live below it.
  std::string siteUrl;
  // The update server (scheme, host and "/"; update.json lies below it).
  std::string updateUrl;
  // Keys that sign the update information, by the index the signature names;
  // 0 stays empty, 1 is the development slot, 2 the production slot.
  std::array<std::string, 3> updateKeys;
};

const KeyTable& keyTable();
