/*
 * Runs a program with its standard output and error joined in one pipe, collects the text to end
 * of file and then reaps the child for its exit code. The pipe is drained before the wait because
 * a child blocked on a full pipe would never exit.
 */
#include "support/ProcessRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace skvtest {

std::string BuiltProgram(const std::string& name) {
    return std::string(SKV_BINARY_DIR) + "/bin/" + name;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, const std::map<std::string, std::string>& env) {
    // Keyed by name, so an entry of env replaces the inherited one instead of adding a second:
    // PATH=/bin inherited and PATH=/x given leave only PATH=/x.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lose close-on-exec and survive execve, while the original pipe
        // ends close there.
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        if (chdir(workingDir.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    close(pipeFd[1]);
    ProcessResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFd[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace skvtest
