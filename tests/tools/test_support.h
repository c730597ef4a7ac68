// What the tool tests and the fleet benchmark share about their machine:
// how much slower it is, where its programs are, whole files.
#ifndef VOSTREL_TESTS_TOOLS_TEST_SUPPORT_H
#define VOSTREL_TESTS_TOOLS_TEST_SUPPORT_H

#include <string>

// The factor by which slow hosts (the arm64 pass runs every program under
// emulation) stretch the tests' waits: VOSTREL_TEST_TIME_SCALE, a whole
// number, 1 when unset.
int TimeScale();

// A program on PATH or in /usr/sbin or /sbin; empty when there is none.
std::string FindProgram(const std::string& name);

// A whole file's bytes (empty when it cannot be read), and a file written
// whole.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

#endif  // VOSTREL_TESTS_TOOLS_TEST_SUPPORT_H
