// The bitmaps built into the program: the table the build generates from assets/res
// (scripts/embed-resources.cmake) and the dialog reads.
#pragma once

#include <cstddef>

struct SkvResource {
    char kind;  // 'B' bitmap, 'I' icon
    int id;
    const unsigned char* data;
    size_t size;
};
extern const SkvResource kSkvResources[];
extern const size_t kSkvResourceCount;
