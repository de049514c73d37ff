// Turns a secret (key, IV, plaintext, identity text) into a log-safe stand-in: its length and a short fingerprint.
#pragma once
#include <string>
#include <string_view>

// "[len=N fp=XXXXXXXX]": the fingerprint is a keyed digest under a key made
// fresh for each process, so lines of one run can be matched with each other
// while nothing in a log can be checked against a guessed value later.
std::string redactSecret(std::string_view secret);
