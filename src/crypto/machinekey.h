// The machine-bound key (from the computer's name and a configured constant) and device key files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The machine-bound key: the upper-case hex SHA-256 of the computer's name
// followed by the machine key constant. Computed once per process (start-up
// does it before any worker thread) and kept; "" when the digest failed (the
// next call tries again).
std::string getMachineKey(uint8_t flag = 0);

// The key that protects local secrets: the machine-bound key when `folder` is
// empty (no file is touched); otherwise the device key of the device key file
// "<folder>vantix_<sha-256 of key and qualifiers>.vnw", "MISSING" when that
// file is absent or empty, "" when it does not decrypt or check.
std::string GetSecuredKeyCode(const std::string& folder, const std::string& qualifier1,
                              const std::string& qualifier2);

// The machine key constant. Its default is built in, but the value in force is
// read from a configuration file (by default "machinekey.conf" in the data
// folder ~/.vantix/vantoro/), which is created with the default, mode 0600,
// when it is missing. CHANGING THE VALUE CHANGES THE MACHINE-BOUND KEY: the
// secret settings values and the encrypted identity files stored under the
// old value can no longer be decrypted (the settings' check value then fails
// and the secrets must be entered again).
constexpr const char* MACHINE_KEY_DEFAULT_CONSTANT = "3C:71:A9:0E:5D:B2";
constexpr const char* MACHINE_KEY_CONSTANT_FILE = "machinekey.conf";

// The file read for the constant ("" = the default place in the data folder).
void setMachineKeyConstantFile(const std::string& path);
std::string machineKeyConstantFile();
// The constant in force: the file's first value line, the default when the
// file is missing (it is then created) or holds no value.
std::string machineKeyConstant();

// The computer's name as the key sees it; tests install another one. An
// empty hook means GetComputerName.
void setComputerNameHook(std::function<std::string()> hook);
// Drops the cached key so that the next use derives it again (tests, and a
// changed constant or computer name in the same process).
void forgetMachineKey();
