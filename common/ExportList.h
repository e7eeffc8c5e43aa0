// The machinery shared by the engine contracts' export lists. A list is a macro LIST(C, U) naming
// every export of a library in the order the binding resolves them: C(name) for those the launcher
// calls (declared with their own types), U(name) for those it only requires, which take no arguments
// and return a result code.
#pragma once

#include <cstddef>
#include <cstdint>

#define SKV_EXPORT_IGNORED(name)
#define SKV_EXPORT_COUNT_ONE(name) +1

// Every export of LIST, each as X(name).
#define SKV_ALL_EXPORTS(LIST, X) LIST(X, X)
// Only the exports of LIST the launcher never calls, each as X(name).
#define SKV_UNCALLED_EXPORTS(LIST, X) LIST(SKV_EXPORT_IGNORED, X)
#define SKV_EXPORT_COUNT(LIST) (0 LIST(SKV_EXPORT_COUNT_ONE, SKV_EXPORT_COUNT_ONE))

// Declarations of an uncalled export by the width of its result code.
#define SKV_UNCALLED_EXPORT_U32(name) uint32_t name(void);
#define SKV_UNCALLED_EXPORT_I32(name) int32_t name(void);

// A binding's slot for an export, typed from its declaration, and the slot's entry in the table the
// binding resolves (common/DLLBase.h).
#define SKV_EXPORT_SLOT(name) decltype(&::name) my##name = nullptr;
#define SKV_EXPORT_ENTRY(name) DLLExport(#name, my##name),
