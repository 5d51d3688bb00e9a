#pragma once

// Everything is compiled with hidden visibility; only what carries QUORIN_API
// is part of the library's binary interface.
#if defined(_WIN32)
#if defined(QUORIN_BUILDING_LIBRARY)
#define QUORIN_API __declspec(dllexport)
#else
#define QUORIN_API __declspec(dllimport)
#endif
#else
#define QUORIN_API __attribute__((visibility("default")))
#endif
