// The numbered schema updates that bring a database made by an older version of the program to the current schema.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One update step: returns the version it brought the schema to, or 0.0 when
// it failed. Every step checks first whether its change is still needed, so
// it can run again on a database that has it already.
using UpdateStep = float (*)();

// The steps u1 .. u14 in order; entry k brings the schema to version k+1.
const std::vector<UpdateStep>& updateSteps();

// Runs every step above the stored version on the thread's connection and
// stores the version after each. 0, or DB_UPDATE_FAILED after telling the user
// which step failed (the program then ends with exit code 69).
[[nodiscard]] int64_t doDbUpdates();

// The stored schema version; 0 when the settings table or its row is missing.
int64_t getDbVersion();
// 1 when found, 0 when not (or when the look-up failed).
int64_t hasTable(const std::string& table);
int64_t hasIndex(const std::string& table, const std::string& index);
int64_t hasColumn(const std::string& table, const std::string& column);

float u1();
float u2();
float u3();
float u4();
float u5();
float u6();
float u7();
float u8();
float u9();
float u10();
float u11();
float u12();
float u13();
float u14();
