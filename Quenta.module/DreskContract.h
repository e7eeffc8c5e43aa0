// The contract with the maker's system-cleanup engine "dreskdll64.dll": the calls the launcher
// makes to read versions, and the type of every export the binding requires. The binding derives
// its slot types from these declarations and the maker's stand-in defines them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ExportList.h"

// Information identifiers.
inline constexpr uint32_t DRESK_STRING_PATTERN_DIR = 1;
inline constexpr uint32_t DRESK_STRING_VER = 8;
inline constexpr uint32_t DRESK_STRING_BUILD_NUMBER = 12;
inline constexpr uint32_t DRESK_VALUE_PATTERN_VER = 0x2000002;

// Size in characters of the text buffers the launcher hands to DreskGetStringInfo.
inline constexpr uint32_t DRESK_TEXT_CHARS = 260;

extern "C" {
// ---- Calls the launcher makes: 0 for success ----
uint32_t InitializeDRE(void);
uint32_t UninitializeDRE(void);
uint32_t DreskInitScanContext(uint32_t* context, uint32_t flags);
uint32_t DreskGetStringInfo(uint32_t context, uint32_t id, char16_t* buffer, uint32_t* chars);
uint32_t DreskSetStringInfo(uint32_t context, uint32_t id, const char16_t* text);
uint32_t DreskGetValueInfo(uint32_t context, uint32_t id, uint32_t* value);
uint32_t DreskQuitScanContext(uint32_t context);
}

// Every export, in the order the binding resolves them (all required): C(name) for those the
// launcher calls (declared above with their types), U(name) for those it only requires.
// clang-format off
#define DRESK_EXPORTS(C, U) \
    C(InitializeDRE) \
    C(UninitializeDRE) \
    C(DreskInitScanContext) \
    U(DreskSetCallBackFunction) \
    U(DreskSetValueInfo) \
    C(DreskGetValueInfo) \
    U(DreskSetFlagInfo) \
    U(DreskGetFlagInfo) \
    C(DreskSetStringInfo) \
    C(DreskGetStringInfo) \
    U(DreskSetStructInfo) \
    U(DreskExecute) \
    C(DreskQuitScanContext) \
    U(DreskExistPatternMapping) \
    U(DreskControl) \
    U(DreskSetupZVEBC)
// clang-format on
#define DRESK_ALL_EXPORTS(X) SKV_ALL_EXPORTS(DRESK_EXPORTS, X)
#define DRESK_UNCALLED_EXPORTS(X) SKV_UNCALLED_EXPORTS(DRESK_EXPORTS, X)

extern "C" {
DRESK_UNCALLED_EXPORTS(SKV_UNCALLED_EXPORT_U32)
}

inline constexpr size_t DRESK_EXPORT_COUNT = SKV_EXPORT_COUNT(DRESK_EXPORTS);
static_assert(DRESK_EXPORT_COUNT == 16);
