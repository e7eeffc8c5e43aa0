// Runs a built program as a real child process, in a folder and environment of the test's choosing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace skvtest {

struct ProcessResult {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs program with args in workingDir; env entries are added to (or replace) the inherited ones.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, const std::map<std::string, std::string>& env = {});

// A program of this build, by name.
std::string BuiltProgram(const std::string& name);

}  // namespace skvtest
