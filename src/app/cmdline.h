// The program's command line: the option map, its look-ups and the usage text.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Option key (the second character of an option parameter) -> value; plain
// parameters under "-1", "-2", ...; "ARGS" their count. Keys are case-sensitive.
using OptionMap = std::map<std::string, std::string>;

// Fills the map from the parameters that follow the program's own name. Returns 0.
int64_t parseCommandLine(OptionMap& options, const std::vector<std::string>& params);
// The number of plain parameters (0 when "ARGS" is absent).
int64_t argCount(const OptionMap& options);
// The n-th plain parameter, "" when absent.
std::string positionalArg(const OptionMap& options, int64_t n);
// The value of an option, "" when it was not given.
std::string optionValue(const OptionMap& options, std::string_view key);
// Whether the option was given without a value (its value is exactly "1").
bool optionSet(const OptionMap& options, std::string_view key);

// The option parameters whose option (their second character) the program
// does not read, in order: "--debug", "-x", a lone "-".
std::vector<std::string> unknownOptions(const std::vector<std::string>& params);

// The usage text, led by the message when it is not blank.
std::string usageText(std::string_view message);
// Writes the usage text to standard output (to standard error when a message
// leads it) and, when there are windows, shows it in the information box too.
// Returns 0.
int64_t showUsage(std::string_view message);
