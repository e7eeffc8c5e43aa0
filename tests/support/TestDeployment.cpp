#include "support/TestDeployment.h"

#include "common/XmlParser.h"

namespace skvtest {

namespace {
std::filesystem::path MakeFolder(const std::filesystem::path& top) {
    std::filesystem::create_directories(top / "deploy");
    return top / "deploy";
}
}  // namespace

TestDeployment::TestDeployment(const std::string& settings)
    : folder_(MakeFolder(dir_.path())), cwd_(folder_) {
    WriteConfig(settings);
}

void TestDeployment::WriteConfig(const std::string& settings) {
    WriteScrambled("DLConfig.xml", "<?xml version=\"1.0\"?><DLConfig>" + settings + "</DLConfig>");
}

void TestDeployment::WriteScrambled(const std::filesystem::path& relative, const std::string& content) {
    std::string bytes = content;
    ScrambleBytes(bytes.data(), bytes.size());
    WriteFile(folder_ / relative, bytes);
}

}  // namespace skvtest
