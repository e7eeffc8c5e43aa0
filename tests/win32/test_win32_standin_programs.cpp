// The maker's programs built for Windows from their Linux sources: the tray program's window and its
// stop request, the scanner's reading of the launch ticket, and the self-extractor.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "Quenta.client.common/Ticket.h"
#include "Win32TestSupport.h"
#include "platform/Text.h"

namespace {

using win32test::kChildTimeoutMs;
using win32test::ScratchFolder;

// The suites are built into bin/ beside the programs (and the fixture's packages).
std::wstring BuiltProgram(const std::wstring& name) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.resize(folder.rfind(L'\\'));
    return folder + L"\\" + name;
}

// A program started with its standard output and error on a pipe that the test reads without a
// thread of its own: a reader blocked on a pipe that the program's own children still hold (the
// desktop process that its first window starts inherits it) could never be joined.
class StartedProgram {
public:
    StartedProgram() = default;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram() {
        if (process_) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, kChildTimeoutMs);
            ::CloseHandle(process_);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        if (event_) ::CloseHandle(event_);
    }

    // program "arguments" in folder (the test's own when empty).
    bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder = {}) {
        const std::wstring name = L"\\\\.\\pipe\\" + win32test::UniqueName(L"skv-standin-output");
        pipe_ = ::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE || !event_) return false;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE writeEnd = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
        if (writeEnd == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        std::wstring command = L"\"" + program + L"\" " + arguments;
        PROCESS_INFORMATION started{};
        const BOOL ok =
            ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                             nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &started);
        const DWORD error = ::GetLastError();
        ::CloseHandle(writeEnd);
        if (!ok) {
            ::SetLastError(error);
            return false;
        }
        ::CloseHandle(started.hThread);
        process_ = started.hProcess;
        id_ = started.dwProcessId;
        return true;
    }

    // The first whole line of the output that begins with prefix; empty when the program ended or
    // stayed silent too long.
    std::string WaitForLine(const std::string& prefix) {
        const ULONGLONG deadline = ::GetTickCount64() + kChildTimeoutMs;
        for (;;) {
            for (size_t start = 0, end; (end = output_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                if (output_.compare(start, prefix.size(), prefix) == 0) {
                    std::string line = output_.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return line;
                }
            }
            if (!ReadMore(deadline)) return {};
        }
    }

    // The exit code once the program ended by itself; ~0 when it had to be ended.
    DWORD Wait() {
        if (::WaitForSingleObject(process_, kChildTimeoutMs) != WAIT_OBJECT_0)
            ::TerminateProcess(process_, ~0u);
        DWORD code = ~0u;
        ::GetExitCodeProcess(process_, &code);
        return code;
    }
    bool Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    DWORD Id() const { return id_; }
    // Everything the program wrote, once it has ended.
    std::string Output() {
        Wait();
        while (ReadMore(::GetTickCount64() + kChildTimeoutMs)) {
        }
        return output_;
    }

private:
    // Adds what the program writes next; false once it has ended with nothing more in the pipe, or
    // at the deadline.
    bool ReadMore(ULONGLONG deadline) {
        char buffer[512];
        DWORD got = 0;
        OVERLAPPED read{};
        read.hEvent = event_;
        ::ResetEvent(event_);
        if (!::ReadFile(pipe_, buffer, sizeof buffer, nullptr, &read) && ::GetLastError() != ERROR_IO_PENDING)
            return false;  // the pipe ended
        const ULONGLONG now = ::GetTickCount64();
        const HANDLE waits[2] = {event_, process_};
        // A read that completed wins over the program's end: it comes first in the list.
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE,
                                                    now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        if (woke != WAIT_OBJECT_0) ::CancelIo(pipe_);
        if (!::GetOverlappedResult(pipe_, &read, &got, TRUE)) got = 0;
        output_.append(buffer, got);
        return got > 0;
    }

    HANDLE process_ = nullptr;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    DWORD id_ = 0;
    std::string output_;
};

// ---- The tray program ----

// The tray window of one process: other suites of the run may have trays of their own.
HWND TrayWindowOf(DWORD processId) {
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"SKYVANETRAY", L"SkyvaneTray")) != nullptr) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == processId) return window;
    }
    return nullptr;
}

// SendMessageTimeoutW with the stop request's shape: no sender window, no data.
bool SendToTray(HWND window, ULONG_PTR dwData, DWORD_PTR& result) {
    COPYDATASTRUCT data{dwData, 0, nullptr};
    result = ~DWORD_PTR{0};
    return ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                 kChildTimeoutMs, &result) != 0;
}

class TrayProgram : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(
            ::CopyFileW(BuiltProgram(L"SkyvaneTray.exe").c_str(), Path(L"SkyvaneTray.exe").c_str(), FALSE))
            << ::GetLastError();
    }
    // Starts the tray from the scratch folder and waits until its window is there.
    HWND Start(StartedProgram& tray, const std::wstring& arguments) {
        if (!tray.Start(Path(L"SkyvaneTray.exe"), arguments)) {
            ADD_FAILURE() << "cannot start the tray: " << ::GetLastError();
            return nullptr;
        }
        EXPECT_EQ(tray.WaitForLine("listening "), "listening window SKYVANETRAY SkyvaneTray");
        return TrayWindowOf(tray.Id());
    }
};

TEST_F(TrayProgram, OwnsTheHiddenWindowAndEndsOnTheStopRequest) {
    StartedProgram tray;
    HWND window = Start(tray, L"--minimized --From Scheduler");
    ASSERT_NE(window, nullptr) << "no window of class SKYVANETRAY, title SkyvaneTray";
    wchar_t text[64] = {};
    ASSERT_GT(::GetClassNameW(window, text, 64), 0);
    EXPECT_STREQ(text, L"SKYVANETRAY");
    ASSERT_GT(::GetWindowTextW(window, text, 64), 0);
    EXPECT_STREQ(text, L"SkyvaneTray");
    EXPECT_FALSE(::IsWindowVisible(window)) << "the window stays hidden";
    EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow())
        << "a top-level window FindWindowW sees";

    // Other requests are answered with 0 and leave the program running.
    for (ULONG_PTR other : {ULONG_PTR{0}, ULONG_PTR{1}, ULONG_PTR{3}, ULONG_PTR{0x102}}) {
        DWORD_PTR result = 0;
        ASSERT_TRUE(SendToTray(window, other, result)) << other;
        EXPECT_EQ(result, 0u) << other;
    }
    EXPECT_TRUE(tray.Running());
    EXPECT_EQ(TrayWindowOf(tray.Id()), window);

    DWORD_PTR result = 0;
    ASSERT_TRUE(SendToTray(window, 2, result));
    EXPECT_EQ(result, 1u) << "the stop request is answered before the program ends";
    EXPECT_EQ(tray.Wait(), 0u);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(ReadBytes(Path(L"tray-started.log")),
              "started " + std::to_string(tray.Id()) + " --minimized --From Scheduler\n");
}

TEST_F(TrayProgram, IgnoringTheStopRequestAnswersItAndStays) {
    StartedProgram tray;
    HWND window = Start(tray, L"--ignore-stop");
    ASSERT_NE(window, nullptr);
    for (int round = 0; round < 2; ++round) {
        DWORD_PTR result = 0;
        ASSERT_TRUE(SendToTray(window, 2, result)) << "round " << round << ": the window is gone";
        EXPECT_EQ(result, 1u);
    }
    EXPECT_TRUE(tray.Running());
    EXPECT_EQ(TrayWindowOf(tray.Id()), window);
}

TEST_F(TrayProgram, EachStartIsLogged) {
    StartedProgram first, second;
    ASSERT_NE(Start(first, L"--ignore-stop one"), nullptr);
    ASSERT_NE(Start(second, L"--ignore-stop \"two words\""), nullptr);
    EXPECT_EQ(ReadBytes(Path(L"tray-started.log")),
              "started " + std::to_string(first.Id()) + " --ignore-stop one\nstarted " +
                  std::to_string(second.Id()) + " --ignore-stop two words\n");
}

// ---- The scanner ----

class ScannerProgram : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(::CopyFileW(BuiltProgram(L"skyvane.bin").c_str(), Path(L"skyvane.bin").c_str(), FALSE))
            << ::GetLastError();
    }
    // Runs the scanner as the launcher does: its name in quotes, then the ticket's numbers.
    DWORD Run(const std::wstring& arguments, std::string& output) {
        StartedProgram scanner;
        if (!scanner.Start(Path(L"skyvane.bin"), arguments, root_)) return ~0u;
        output = scanner.Output();
        // Standard output is in text mode on Windows.
        for (size_t at; (at = output.find("\r\n")) != std::string::npos;) output.erase(at, 1);
        return scanner.Wait();
    }
};

TEST_F(ScannerProgram, ReadsTheTicketTheLauncherMade) {
    // The launcher's own code: CryptoAPI under the build's pass phrase, the time of now.
    uint64_t origin = 0;
    const uint64_t ticket = CreateLaunchTicket(&origin);
    ASSERT_NE(ticket, 0u);
    ASSERT_NE(origin, ticket);
    char expected[64];
    std::snprintf(expected, sizeof expected, "origin %8X %8X\n", static_cast<unsigned>(origin >> 32),
                  static_cast<unsigned>(origin));
    std::string output;
    EXPECT_EQ(Run(win32test::ToWide(FormatTicket(ticket)), output), 0u) << output;
    EXPECT_EQ(output, expected);
    EXPECT_EQ(ReadBytes(Path(L"skyvane.origin")), expected) << "written beside the scanner";
}

TEST_F(ScannerProgram, ShortNumbersAreWhole) {
    // Halves below 0x10000000 are written with fewer digits; the cipher is its own inverse, so the
    // FILETIME that gives this ticket is the ticket enciphered.
    const uint64_t ticket = 0x0000ABCD00000012ull;
    uint64_t read = 0;
    const uint64_t plain = ApplyTicketCipher(
        SKV_TICKET_PASSPHRASE_TEXT, [ticket] { return ticket; }, read);
    ASSERT_EQ(win32test::ToWide(FormatTicket(ticket)), L"ABCD 12");
    std::string output;
    EXPECT_EQ(Run(L"ABCD 12", output), 0u) << output;
    char expected[64];
    std::snprintf(expected, sizeof expected, "origin %8X %8X\n", static_cast<unsigned>(plain >> 32),
                  static_cast<unsigned>(plain));
    EXPECT_EQ(output, expected);
}

TEST_F(ScannerProgram, RefusesMalformedTickets) {
    const wchar_t* cases[] = {L"",      L"1",   L"1 2 3",    L"100000000 0", L"0 -1",
                              L"0x1 0", L"G 0", L"\" 1\" 0", L"1 2z"};
    for (const wchar_t* arguments : cases) {
        std::string output;
        EXPECT_EQ(Run(arguments, output), 2u) << win32test::ToU16(arguments).size() << ": " << output;
        EXPECT_EQ(ReadBytes(Path(L"skyvane.origin")), "<missing>");
    }
}

// ---- The self-extractor ----

// A gzip-compressed tar of the entries, names as given, made by libarchive as the Linux tar would.
struct ArchiveEntry {
    std::string name;
    std::string content = {};
    enum Kind { kFile, kFolder, kSymlink, kHardlink } kind = kFile;
    std::string target = {};  // of a link
};

std::string MakeArchive(const std::vector<ArchiveEntry>& entries) {
    std::string bytes;
    struct archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    archive_write_open(
        out, &bytes, nullptr,
        [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const ArchiveEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_update_pathname_utf8(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.kind == ArchiveEntry::kFolder ? 0755 : 0644);
        archive_entry_set_filetype(entry, e.kind == ArchiveEntry::kFolder    ? AE_IFDIR
                                          : e.kind == ArchiveEntry::kSymlink ? AE_IFLNK
                                                                             : AE_IFREG);
        if (e.kind == ArchiveEntry::kSymlink) archive_entry_update_symlink_utf8(entry, e.target.c_str());
        if (e.kind == ArchiveEntry::kHardlink) archive_entry_update_hardlink_utf8(entry, e.target.c_str());
        if (e.kind == ArchiveEntry::kFile)
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK)
            << e.name << ": " << archive_error_string(out);
        if (e.kind == ArchiveEntry::kFile) archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

class SelfExtractor : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(::CreateDirectoryW(Path(L"target").c_str(), nullptr));
        WriteBytes(Path(L"target\\old.txt"), "old");
    }
    // The stub with the archive and its footer, unsigned (the extractor does not check signatures).
    std::wstring Package(const std::string& archive) {
        std::string bytes = ReadBytes(BuiltProgram(L"skv-sfx.exe"));
        bytes += archive;
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(uint64_t{archive.size()} >> (8 * i)));
        bytes += "SKVSFX01";
        WriteBytes(Path(L"package.exe"), bytes);
        return Path(L"package.exe");
    }
    DWORD Extract(const std::wstring& package, std::string& output) {
        StartedProgram extractor;
        if (!extractor.Start(package, L"-y", Path(L"target"))) return ~0u;
        output = extractor.Output();
        return extractor.Wait();
    }
};

// The Linux packaging tool's package around the Windows stub, as is and signed again with
// Authenticode (the certificate table behind the package, which the stub steps over).
TEST_F(SelfExtractor, UnpacksThePackagesOfTheLinuxTool) {
    for (const wchar_t* name : {L"SkyvanePackage.exe", L"SkyvanePackage-authenticode.exe"}) {
        SCOPED_TRACE(win32test::ToU16(name).size());
        const std::wstring made = BuiltProgram(std::wstring(L"standin-packages\\") + name);
        ASSERT_NE(::GetFileAttributesW(made.c_str()), INVALID_FILE_ATTRIBUTES)
            << "the fixture standin_packages made no " << platform::Utf16ToUtf8(win32test::ToU16(made));
        ASSERT_TRUE(::CopyFileW(made.c_str(), Path(name).c_str(), FALSE));
        WriteBytes(Path(L"target\\a.txt"), "old a");
        std::string output;
        EXPECT_EQ(Extract(Path(name), output), 0u) << output;
        EXPECT_EQ(ReadBytes(Path(L"target\\a.txt")), "new a");
        EXPECT_EQ(ReadBytes(Path(L"target\\sub\\b.txt")), "b");
        EXPECT_EQ(ReadBytes(Path(L"target\\old.txt")), "old");
        std::vector<std::wstring> names = Names(Path(L"target"));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"old.txt", L"sub"}))
            << "no staging folder left";
    }
}

TEST_F(SelfExtractor, RefusesNamesThatLeaveTheFolderOrNameADevice) {
    struct Case {
        const char* what;
        ArchiveEntry entry;
    };
    const Case cases[] = {
        {"up", {"../escape.txt", "x"}},
        {"up from a folder", {"sub/../../escape.txt", "x"}},
        {"up with backslashes", {"sub\\..\\..\\escape.txt", "x"}},
        {"absolute", {"/escape.txt", "x"}},
        {"absolute with a backslash", {"\\escape.txt", "x"}},
        {"drive", {"C:\\escape.txt", "x"}},
        {"drive-relative", {"C:escape.txt", "x"}},
        {"stream", {"old.txt:hidden", "x"}},
        {"device", {"NUL", "x"}},
        {"device with an extension", {"sub/con.txt", "x"}},
        {"serial port", {"COM1", "x"}},
        {"trailing dots", {".../escape.txt", "x"}},
        {"trailing blank", {".. /escape.txt", "x"}},
        {"symbolic link up", {"link", "", ArchiveEntry::kSymlink, "..\\..\\escape"}},
        {"symbolic link to a drive", {"link", "", ArchiveEntry::kSymlink, "C:\\"}},
        {"hard link up", {"link", "", ArchiveEntry::kHardlink, "../escape.txt"}},
    };
    for (const Case& c : cases) {
        // A sound entry first: nothing of it may land either.
        const std::wstring package = Package(MakeArchive({{"good.txt", "good"}, c.entry}));
        std::string output;
        EXPECT_EQ(Extract(package, output), 4u) << c.what << ": " << output;
        EXPECT_EQ(Names(Path(L"target")), (std::vector<std::wstring>{L"old.txt"})) << c.what;
        std::vector<std::wstring> names = Names(root_);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"package.exe", L"target"})) << c.what;
    }
}

TEST_F(SelfExtractor, UnpacksFoldersAndReplacesFilesAndFolders) {
    ::CreateDirectoryW(Path(L"target\\was-folder").c_str(), nullptr);
    WriteBytes(Path(L"target\\was-folder\\inner.txt"), "inner");
    WriteBytes(Path(L"target\\was-file"), "file");
    const std::wstring package = Package(MakeArchive({{"dir", "", ArchiveEntry::kFolder},
                                                      {"dir/deeper/file.txt", "deep"},
                                                      {"./dot.txt", "dot"},
                                                      {"was-folder", "now a file"},
                                                      {"was-file/inside.txt", "now a folder"},
                                                      {"old.txt", "new"}}));
    std::string output;
    ASSERT_EQ(Extract(package, output), 0u) << output;
    EXPECT_EQ(ReadBytes(Path(L"target\\dir\\deeper\\file.txt")), "deep");
    EXPECT_EQ(ReadBytes(Path(L"target\\dot.txt")), "dot");
    EXPECT_EQ(ReadBytes(Path(L"target\\was-folder")), "now a file");
    EXPECT_EQ(ReadBytes(Path(L"target\\was-file\\inside.txt")), "now a folder");
    EXPECT_EQ(ReadBytes(Path(L"target\\old.txt")), "new");
}

TEST_F(SelfExtractor, WithoutAnArchiveDamagedOrWithoutMinusY) {
    std::string output;
    ASSERT_TRUE(::CopyFileW(BuiltProgram(L"skv-sfx.exe").c_str(), Path(L"bare.exe").c_str(), FALSE));
    EXPECT_EQ(Extract(Path(L"bare.exe"), output), 2u) << output;
    EXPECT_EQ(Extract(Package(std::string(300, 'g')), output), 3u) << output;
    EXPECT_EQ(Extract(Package(MakeArchive({{"a.txt", std::string(5000, 'a')}}).substr(0, 60)), output), 3u)
        << output;
    EXPECT_EQ(Names(Path(L"target")), (std::vector<std::wstring>{L"old.txt"}));
    StartedProgram noArgument;
    ASSERT_TRUE(noArgument.Start(Package(MakeArchive({{"a.txt", "a"}})), L"", Path(L"target")));
    EXPECT_EQ(noArgument.Wait(), 1u);
}

// A write that fails (here a name longer than any the file system takes) fails the extraction with 5,
// and what was written before it goes with the staging folder.
TEST_F(SelfExtractor, AFailedWriteLeavesTheFolderAsItWas) {
    const std::wstring package =
        Package(MakeArchive({{"good.txt", "good"}, {"old.txt", "new"}, {std::string(300, 'n'), "x"}}));
    std::string output;
    EXPECT_EQ(Extract(package, output), 5u) << output;
    EXPECT_EQ(Names(Path(L"target")), (std::vector<std::wstring>{L"old.txt"}));
    EXPECT_EQ(ReadBytes(Path(L"target\\old.txt")), "old");
}

}  // namespace
