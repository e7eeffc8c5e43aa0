// Proxy lists and bypass lists against addresses. The input is UTF-16LE: a list, a line feed, an
// address (none when there is no line feed).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/GetProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    size_t split = text.find(u'\n');
    std::u16string list = text.substr(0, split);
    std::u16string url = split == std::u16string::npos ? std::u16string() : text.substr(split + 1);
    const char16_t* address = split == std::u16string::npos ? nullptr : url.c_str();

    std::u16string host;
    uint32_t port = 0;
    bool parsed = ParseProxyList(list, address, host, port);
    // False only for an empty list; the host is one piece of one entry.
    if (parsed == list.empty()) __builtin_trap();
    if (parsed && (host.find(u';') != std::u16string::npos || list.find(host) == std::u16string::npos)) {
        __builtin_trap();
    }

    bool bypassed = IsBypassed(list, url);
    if (bypassed && list.empty()) __builtin_trap();
    // A lone "*" matches every address.
    if (!IsBypassed(u"*;" + list, url)) __builtin_trap();
    return 0;
}
