#include "platform/Autostart.h"

#include <functional>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/ComObject.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/TaskSchedulerSeam.h"
// clang-format off
#include <taskschd.h>
// clang-format on

namespace platform {
namespace {

using win32::ComObject;
using win32::ComText;

// COM for this thread, undone only when this call did it.
class ComApartment {
public:
    ComApartment() {
        HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        owned_ = SUCCEEDED(result);
        // A thread already in the multi-threaded apartment can make the calls all the same.
        usable_ = owned_ || result == RPC_E_CHANGED_MODE;
    }
    ~ComApartment() {
        if (owned_) ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool Usable() const { return usable_; }

private:
    bool owned_ = false;
    bool usable_ = false;
};

bool Failed(HRESULT result) {
    SetLastError(HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result)
                                                            : static_cast<DWORD>(result));
    return false;
}

std::u16string ToU16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

using TaskActionHook = std::function<bool(const std::wstring&, std::wstring&, std::wstring&)>;

TaskActionHook& TaskActionForTests() {
    static TaskActionHook hook;
    return hook;
}

// Under Wine only: the action a test put in the environment of the launcher it started, as
// "\Task|program|arguments" (no file name holds '|'). Windows never reads it.
TaskActionHook TaskActionFromWineEnvironment() {
    if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return {};
    std::wstring value(32767, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(L"SKV_WINE_TASK_ACTION", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return {};
    value.resize(length);
    const size_t first = value.find(L'|');
    const size_t second = first == std::wstring::npos ? first : value.find(L'|', first + 1);
    if (second == std::wstring::npos) return {};
    return [task = value.substr(0, first), program = value.substr(first + 1, second - first - 1),
            line = value.substr(second + 1)](const std::wstring& taskPath, std::wstring& path,
                                             std::wstring& arguments) {
        // Task names are compared as the service compares them, without regard to case.
        if (::CompareStringOrdinal(taskPath.c_str(), -1, task.c_str(), -1, TRUE) != CSTR_EQUAL) return false;
        path = program;
        arguments = line;
        return true;
    };
}

// The registered task's XML as the service keeps it.
bool ReadTaskXml(ITaskService* service, const std::wstring& taskPath, std::wstring& xml) {
    VARIANT none{};
    ::VariantInit(&none);
    HRESULT result = service->Connect(none, none, none, none);
    if (FAILED(result)) return Failed(result);
    ComObject<ITaskFolder> root;
    ComText rootName(L"\\");
    if (FAILED(result = service->GetFolder(rootName.Get(), root.Out()))) return Failed(result);
    ComObject<IRegisteredTask> task;
    ComText name(taskPath.c_str());
    if (FAILED(result = root->GetTask(name.Get(), task.Out()))) return Failed(result);
    ComText text;
    if (FAILED(result = task->get_Xml(text.Out()))) return Failed(result);
    xml = text.Text();
    return true;
}

// The task's first action as a program action, read from the registered task's XML loaded into a
// fresh definition (what the task's owner registered, whatever its security lets this user change).
bool ReadFirstProgramAction(ITaskService* service, const std::u16string& taskName, std::wstring& path,
                            std::wstring& arguments) {
    const std::wstring taskPath = L"\\" + std::wstring(taskName.begin(), taskName.end());
    const TaskActionHook hook = TaskActionForTests() ? TaskActionForTests() : TaskActionFromWineEnvironment();
    if (hook) {
        if (hook(taskPath, path, arguments)) return true;
        return Failed(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    std::wstring xml;
    if (!ReadTaskXml(service, taskPath, xml)) return false;
    HRESULT result;
    ComObject<ITaskDefinition> definition;
    if (FAILED(result = service->NewTask(0, definition.Out()))) return Failed(result);
    ComText text(xml.c_str());
    if (FAILED(result = definition->put_XmlText(text.Get()))) return Failed(result);
    ComObject<IActionCollection> actions;
    if (FAILED(result = definition->get_Actions(actions.Out()))) return Failed(result);
    ComObject<IAction> first;
    if (FAILED(result = actions->get_Item(1, first.Out()))) return Failed(result);
    ComObject<IExecAction> program;
    if (FAILED(result = first->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(program.Out()))))
        return Failed(result);
    ComText programPath, programArguments;
    if (FAILED(result = program->get_Path(programPath.Out()))) return Failed(result);
    if (FAILED(result = program->get_Arguments(programArguments.Out()))) return Failed(result);
    path = programPath.Text();
    arguments = programArguments.Text();
    return true;
}

}  // namespace

void win32::SetTaskActionForTests(
    std::function<bool(const std::wstring& taskPath, std::wstring& path, std::wstring& arguments)> action) {
    TaskActionForTests() = std::move(action);
}

bool QueryAutostartProgram(const std::u16string& taskName, std::u16string& path, std::u16string& arguments) {
    path.clear();
    arguments.clear();
    ComApartment apartment;
    if (!apartment.Usable()) return Failed(E_UNEXPECTED);
    HRESULT result = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(result) && result != RPC_E_TOO_LATE) return Failed(result);
    ComObject<ITaskService> service;
    result = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(service.Out()));
    if (FAILED(result)) return Failed(result);
    std::wstring programPath, programArguments;
    if (!ReadFirstProgramAction(service.Get(), taskName, programPath, programArguments)) return false;
    path = ToU16(programPath);
    arguments = ToU16(programArguments);
    SetLastError(kErrSuccess);
    return true;
}

// The task's arguments are a Windows command line: split and joined by its rules.
bool SplitExecLine(const std::string& exec, std::vector<std::string>& argv) {
    argv.clear();
    std::u16string wide = Utf8ToUtf16(exec);
    std::vector<std::wstring> split;
    if (!win32::SplitCommandLine(std::wstring(wide.begin(), wide.end()), split)) return false;
    for (const auto& argument : split) argv.push_back(Utf16ToUtf8(ToU16(argument)));
    return true;
}

std::string UnescapeDesktopString(const std::string& value) {
    // A task's text has no escapes of its own.
    return value;
}

std::string JoinExecArguments(const std::vector<std::string>& arguments) {
    std::vector<std::wstring> wide;
    for (const auto& argument : arguments) {
        std::u16string text = Utf8ToUtf16(argument);
        wide.emplace_back(text.begin(), text.end());
    }
    return Utf16ToUtf8(ToU16(win32::JoinCommandLine(wide)));
}

}  // namespace platform
