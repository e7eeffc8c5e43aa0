#include "support/TestDeployment.h"

#include "common/XmlParser.h"
#include "support/ProcessRunner.h"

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

void TestDeployment::WriteInstallation(const std::string& version, const std::string& language,
                                       const std::string& channel, size_t packageSize) {
    const std::string xml = "<skyvane><packageVersion>" + version +
                            "</packageVersion><packageFilePath>SkyvanePackage.exe"
                            "</packageFilePath><packageLanguage>" +
                            language + "</packageLanguage><packageSize>" + std::to_string(packageSize) +
                            "</packageSize><programChannel>" + channel + "</programChannel></skyvane>\n";
    WriteFile(folder_ / "Skyvane/skyvane.ini.xml", xml);
    WriteFile(folder_ / "Backup/skyvane.ini.xml", xml);
    WriteFile(folder_ / "Backup/SkyvanePackage.exe", std::string(packageSize, 'p'));
    WriteFile(folder_ / "Skyvane/config.xml", ScannerConfig());
    InstallUpdateLibrary();
}

void TestDeployment::InstallUpdateLibrary() {
    std::filesystem::create_directories(folder_ / "tdw");
    std::filesystem::copy_file(BuiltProgram("RuRoruve64.dll"), folder_ / "tdw/RuRoruve64.dll",
                               std::filesystem::copy_options::overwrite_existing);
}

std::string TestDeployment::ScannerConfig() {
    std::string bytes = "<configuration><workingdirectories/></configuration>";
    ScrambleBytes(bytes.data(), bytes.size());
    return bytes;
}

void TestDeployment::WriteScrambled(const std::filesystem::path& relative, const std::string& content) {
    std::string bytes = content;
    ScrambleBytes(bytes.data(), bytes.size());
    WriteFile(folder_ / relative, bytes);
}

}  // namespace skvtest
