// The HTTP stack's platform check (WinHttpCheckPlatform).
#pragma once

namespace platform {

// Linux: always true, the launcher's HTTP stack (libcurl, OpenSSL) runs on every Linux it builds for.
// Windows: WinHttpCheckPlatform.
bool HttpPlatformSupported();

}  // namespace platform
