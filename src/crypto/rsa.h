// RSA encryption, signatures and the modular exponentiation of the key exchange, through libkelvox.so.
#pragma once
#include <cstdint>
#include <string>

// Keys are hex of DER: public keys SubjectPublicKeyInfo, private keys PKCS#8.
// Encrypts the bytes that messageHex encodes; hex ciphertext, or on failure
// the library's error text (code in *error).
std::string RSAEncrypt(const std::string& messageHex, const std::string& publicKeyHex, int64_t* error);
// SHA-256 signature over the message text; hex, or the library's error text.
std::string RSASign(const std::string& message, const std::string& privateKeyHex, int64_t* error);
// "" when the signature holds, else the library's error text and a non-zero code.
std::string RSAVerify(const std::string& message, const std::string& signatureHex, const std::string& publicKeyHex,
                      int64_t* error);

// base ^ exponent mod modulus on hex numbers without prefix; the result is not
// to be used unless *error is 0.
std::string GetRemainderFromGEM(const std::string& baseHex, const std::string& exponentHex,
                                const std::string& modulusHex, int64_t* error);
