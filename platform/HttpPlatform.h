// The HTTP stack's platform check (WinHttpCheckPlatform).
#pragma once

namespace platform {

// Always true here: the launcher's HTTP stack (libcurl, OpenSSL) runs on every Linux it builds for.
bool HttpPlatformSupported();

}  // namespace platform
