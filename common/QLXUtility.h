// Usage reports: one event wrapped in a JSON object that describes the installation and the machine,
// posted over HTTPS to the usage-report service.
#pragma once

#include <cstdint>
#include <string>

// Built once per process, on the first report, and reused for every later one.
struct QLXHeader {
    std::u16string buildNumber;
    std::u16string operatingSystem;
    std::u16string location;
    std::u16string osVersion;
    std::u16string installationGuid;
    std::u16string vendorId;
    int32_t timeZoneOffset = 0;
};

// Posts one event; failures end the post quietly and are never retried. The only log line is the
// status code of a received answer.
void PostQLXEvent(const std::u16string& event, const std::u16string& value, const std::u16string& url,
                  const std::u16string& vid);

// The first call builds the record with its vid; later calls return it whatever they pass.
const QLXHeader& GetQLXHeader(const std::u16string& vid);

// "ZVORID" under "SOFTWARE\Basalt\OrRetail", created (in braces) when missing.
std::u16string GetORGUID();

std::u16string ReadRegistryString(const std::u16string& subKey, const std::u16string& valueName,
                                  const std::u16string& defaultValue);
[[nodiscard]] bool WriteRegistryString(const std::u16string& subKey, const std::u16string& valueName,
                                       const std::u16string& value);

// The pure parts.
// The report's JSON text (sorted keys, no white space, one line feed) for an event at a time.
std::string BuildQLXReport(const QLXHeader& header, const std::u16string& event, const std::u16string& value,
                           int32_t time);
// The host name and the object name (everything after the host and port: path and query) of an
// http or https address; false for anything else.
[[nodiscard]] bool CrackReportUrl(const std::u16string& url, std::u16string& host, std::u16string& object);
// The operating-system version text from "SOFTWARE\Microsoft\Windows NT\CurrentVersion".
std::u16string ReadOsVersionText();
