// The built launcher as an administrator runs it: --help and --version, the one line a silent run
// leaves on standard error, data files it cannot read named on standard error, no libcurl progress
// meter, and a restarted tray program that no longer hangs on the launcher's pipe or terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/WindowMessage.h"
#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// The lines of a run's output that start with prefix.
std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

TEST(LauncherCommandLine, HelpAndVersionAnswerWithoutStartingARun) {
    LauncherDeployment deployment;  // no configuration at all: a run would fail at once
    const struct {
        const char* argument;
        const char* expected;
    } cases[] = {
        {"--help", "Usage: SKVLauncher [SilentUpdate]\n"},
        {"--version", "SKVLauncher 1.62.1133\n"},
    };
    for (const auto& c : cases) {
        ProcessResult result = deployment.Run({c.argument});
        EXPECT_EQ(result.exitCode, 0) << c.argument;
        EXPECT_EQ(result.output.rfind(c.expected, 0), 0u) << c.argument << ": " << result.output;
        EXPECT_FALSE(fs::exists(deployment.top() / "SKVLauncher.log")) << c.argument << " started a run";
    }
}

class SilentRunSummary : public testing::Test {
protected:
    SilentRunSummary() : base(deployment.DeployWithServer()) {}

    // The run's output; exactly one summary line is expected, returned in summary.
    std::string Run(std::string& summary) {
        fs::remove(deployment.top() / "SKVLauncher.log");
        ProcessResult result = deployment.Run({"SilentUpdate"});
        EXPECT_EQ(result.exitCode, 0) << "the exit status stays 0 whatever happened";
        std::vector<std::string> lines = LinesStartingWith(result.output, "SKVLauncher: ");
        std::vector<std::string> summaries;
        for (const std::string& line : lines)
            if (line.rfind("SKVLauncher: data file ", 0) != 0) summaries.push_back(line);
        EXPECT_EQ(summaries.size(), 1u) << result.output;
        summary = summaries.empty() ? std::string() : summaries.back();
        return result.output;
    }

    LauncherDeployment deployment;
    const std::string base;
};

TEST_F(SilentRunSummary, SaysWhatTheRunInstalledAndPrintsNoProgressMeter) {
    const fs::path content = deployment.top() / "content";
    WriteFile(content / "payload.txt", "1.0.0");
    ASSERT_TRUE(deployment.PublishPackage(content, "1.0.0"));
    std::string summary;
    std::string output = Run(summary);
    EXPECT_EQ(summary.rfind("SKVLauncher: ", 0), 0u);
    EXPECT_NE(summary.find("; package e2e-1.0.0(en) installed (was none)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("; scanner not started"), std::string::npos) << summary;
    // libcurl's own meter has a header line with these words.
    EXPECT_EQ(output.find("% Total"), std::string::npos) << output;
    EXPECT_EQ(output.find("Dload"), std::string::npos) << output;

    // Nothing new: the same package is named as unchanged.
    output = Run(summary);
    EXPECT_NE(summary.find("; package e2e-1.0.0(en) unchanged"), std::string::npos) << summary;
}

TEST_F(SilentRunSummary, NamesTheFailedStepsCauseAndTheFileItConcerns) {
    // The server answers 200 OK with something that is no version information.
    WriteFile(deployment.served() / "skyvane/skyvane.ini.xml", "<html><body>maintenance</body>\n");
    std::string summary;
    std::string output = Run(summary);
    const std::string problem = "Backup/skyvane.ini.xml.tmp: not well-formed XML: no element found at line 2";
    EXPECT_EQ(summary.rfind("SKVLauncher: failed; no package installed", 0), 0u) << summary;
    EXPECT_NE(summary.find("; failed at location 11330586"), std::string::npos) << summary;
    EXPECT_NE(summary.find(problem), std::string::npos) << summary;
    std::vector<std::string> named = LinesStartingWith(output, "SKVLauncher: data file ");
    ASSERT_EQ(named.size(), 1u) << output;
    EXPECT_NE(named[0].find(problem), std::string::npos) << named[0];
}

TEST_F(SilentRunSummary, AConfigurationThatIsNotScrambledIsNamedOnStandardError) {
    WriteFile(deployment.deploy() / "DLConfig.xml",
              "<DLConfig><SkyvanePath>./Skyvane</SkyvanePath></DLConfig>");
    std::string summary;
    std::string output = Run(summary);
    const std::string problem = "DLConfig.xml is not a scrambled data file (see skv-scramble)";
    EXPECT_NE(output.find("SKVLauncher: data file " + problem + "\n"), std::string::npos) << output;
    EXPECT_NE(summary.find("failed at location 11330340" /* and 2 digits of progress */), std::string::npos)
        << summary;
    EXPECT_NE(summary.find(": " + problem), std::string::npos) << summary;
    EXPECT_TRUE(Logged(deployment.Log(), "Data file unreadable: " + problem)) << deployment.Log();
}

// The tray program a silent run restarts: its own session, its streams on /dev/null.
TEST_F(SilentRunSummary, TheRestartedTrayOutlivesThePipeAndTheTerminalsInterrupt) {
    const fs::path content = deployment.top() / "content";
    WriteFile(content / "payload.txt", "1.0.0");
    fs::create_directories(content / "tray");
    fs::copy_file(BuiltProgram("skv-tray"), content / "tray/SkyvaneTray.exe");
    ASSERT_TRUE(deployment.PublishPackage(content, "1.0.0"));

    // The launcher's output goes through a pipe that cat reads to its end; then the whole process
    // group of the run gets the Ctrl-C a terminal would send. RunProcess reads until every writer of
    // its pipe has closed it: a tray holding it would keep this call from returning.
    std::map<std::string, std::string> env = deployment.Environment();
    const std::string script =
        "\"$0\" SilentUpdate 2>&1 | cat; trap '' INT; kill -INT 0; echo interrupted the group";
    ProcessResult result =
        RunProcess("/usr/bin/setsid",
                   {"--wait", "/bin/sh", "-c", script, (deployment.deploy() / "SKVLauncher").string()},
                   deployment.deploy().string(), env);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("interrupted the group"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("; tray program restarted"), std::string::npos) << result.output;

    const fs::path trayFolder = deployment.root() / "opt/Zorvik Labs/SkyvaneTray/tray";
    std::vector<std::string> starts =
        LinesStartingWith(ReadFile(trayFolder / "tray-started.log"), "started ");
    ASSERT_EQ(starts.size(), 1u);
    const pid_t tray = std::stoi(starts[0].substr(8));
    EXPECT_EQ(::getsid(tray), tray) << "a session of its own";
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(tray) + "/fd/" + std::to_string(fd), error),
                  "/dev/null")
            << "stream " << fd;
    }

    // Still there to answer: the interrupt did not reach it. The stop request ends it.
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = oldRuntime ? std::optional<std::string>(oldRuntime) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
    EXPECT_EQ(platform::SendCopyData(u"SKYVANETRAY", u"SkyvaneTray", 2, {}, 10000),
              platform::SendResult::Handled);
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
