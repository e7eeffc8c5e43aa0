/*
 * Looks up the desktop autostart entry with a given Name and hands back the program it starts and
 * its arguments as UTF-16. QueryAutostartProgram goes through the user's autostart folder, then
 * the system's, and ReadEntry picks Name, Exec and Hidden out of each .desktop file until a Name
 * matches. The Exec value is decoded in two layers: UnescapeDesktopString undoes the file format's
 * escapes, then SplitExecLine undoes the quoting. JoinExecArguments quotes the arguments again in
 * the form SplitExecLine reads.
 */
#include "platform/Autostart.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Characters that make JoinExecArguments put an argument in quotes; the percent sign is tested
// there separately.
bool Reserved(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The order is the precedence. An empty variable counts as unset; with neither variable set, only
// the system folder is searched.
std::vector<std::string> AutostartFolders() {
    std::vector<std::string> folders;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) {
        folders.push_back(std::string(config) + "/autostart");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        folders.push_back(std::string(home) + "/.config/autostart");
    }
    folders.push_back(SystemRoot() + "/etc/xdg/autostart");
    return folders;
}

// The [Desktop Entry] group's keys (the first value of each).
bool ReadEntry(const std::string& file, std::string& name, std::string& exec, bool& hidden) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line, group;
    name.clear();
    exec.clear();
    hidden = false;
    bool haveName = false, haveExec = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        // Other groups, such as a desktop action's, can have a Name and Exec of their own that
        // must not stand in for the entry's.
        if (group != "[Desktop Entry]") continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(equals + 1);
        size_t start = value.find_first_not_of(' ');
        value = start == std::string::npos ? "" : value.substr(start);
        // Keys are compared whole, so a translated Name[de] is passed over and the plain Name
        // decides.
        if (key == "Name" && !haveName) {
            name = UnescapeDesktopString(value);
            haveName = true;
        } else if (key == "Exec" && !haveExec) {
            exec = UnescapeDesktopString(value);
            haveExec = true;
        } else if (key == "Hidden") {
            hidden = value == "true";
        }
    }
    return haveName;
}

}  // namespace

// Runs before any quote is looked at: four backslashes in the file become two here, and inside
// quotes SplitExecLine turns those two into one.
std::string UnescapeDesktopString(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            // An unknown escape keeps its backslash, so \" and \$ reach SplitExecLine intact.
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

// Splits "/opt/a b/x" --tray %U into /opt/a b/x and --tray. An open quote, an unknown or cut-off
// field code or an empty command gives false, and argv may then hold the arguments finished so
// far.
bool SplitExecLine(const std::string& exec, std::vector<std::string>& argv) {
    argv.clear();
    std::string current;
    // onlyFieldCode tells a lone %U, which vanishes, from "", which stays as an empty argument. A
    // code inside other text just drops out: --file=%f becomes --file=.
    bool inArgument = false, quoted = false, onlyFieldCode = false;
    auto finish = [&] {
        if (inArgument && !(onlyFieldCode && current.empty())) argv.push_back(current);
        current.clear();
        inArgument = false;
        onlyFieldCode = false;
    };
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                current += exec[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            finish();
            continue;
        }
        if (!inArgument) onlyFieldCode = true;
        inArgument = true;
        if (c == '"') {
            quoted = true;
            onlyFieldCode = false;
        } else if (c == '%') {
            if (i + 1 >= exec.size()) return false;
            char code = exec[++i];
            if (code == '%') {
                current += '%';
                onlyFieldCode = false;
            } else if (std::string_view("fFuUdDnNickvm").find(code) == std::string_view::npos) {
                return false;
            }
        } else {
            current += c;
            onlyFieldCode = false;
        }
    }
    if (quoted) return false;
    finish();
    return !argv.empty();
}

std::string JoinExecArguments(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += ' ';
        // Without quotes an empty argument would disappear, and a percent sign would be read as a
        // field code, which SplitExecLine looks for only outside quotes.
        bool quote = argument.empty() || std::any_of(argument.begin(), argument.end(), Reserved) ||
                     argument.find('%') != std::string::npos;
        if (!quote) {
            line += argument;
            continue;
        }
        line += '"';
        for (char c : argument) {
            // The same four characters that SplitExecLine unescapes inside quotes; the two sets
            // must stay equal for arguments to survive the round trip.
            if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

bool QueryAutostartProgram(const std::u16string& taskName, std::u16string& path, std::u16string& arguments) {
    const std::string wanted = Utf16ToUtf8(taskName);
    for (const std::string& folder : AutostartFolders()) {
        // With the error code overload a missing folder is an empty range, and the search goes on
        // to the next one.
        std::error_code error;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().extension() == ".desktop") files.push_back(entry.path().string());
        }
        // Directory order is unspecified; sorting makes the choice between two entries of the same
        // Name repeatable.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            std::string name, exec;
            bool hidden = false;
            if (!ReadEntry(file, name, exec, hidden) || name != wanted) continue;
            std::vector<std::string> argv;
            // The first match decides even when it is unusable: a user's entry with Hidden=true
            // masks the system's entry of that Name. path and arguments stay untouched.
            if (hidden || !SplitExecLine(exec, argv)) return false;
            path = Utf8ToUtf16(argv.front());
            arguments =
                Utf8ToUtf16(JoinExecArguments(std::vector<std::string>(argv.begin() + 1, argv.end())));
            return true;
        }
    }
    return false;
}

}  // namespace platform
