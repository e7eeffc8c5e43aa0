// The entry points a stand-in library exports: named in the DLL's export table on Windows, visible
// in the shared object's dynamic symbols elsewhere.
#pragma once

#ifdef _WIN32
#define STANDIN_EXPORT __declspec(dllexport)
#else
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif
