// Win32 base types as this layer lays them out on x86-64 Linux.
//
// 32-bit Win32 words stay 32 bits wide (they appear in files, wire formats and
// result codes); anything that may carry a pointer is pointer-sized.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps Win32 scalar, pointer and handle names onto fixed-width and pointer-sized C++ types, and
// adds word-packing and HRESULT macros and a 16-byte GUID with field-wise equality; the
// static_asserts at the end stop the build if any width differs.
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t BOOL;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef float FLOAT;
typedef int32_t HRESULT;

typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;

typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef wchar_t WCHAR;
typedef wchar_t *LPWSTR;
typedef const wchar_t *LPCWSTR;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef LONG *LPLONG;

// Handles are pointers to objects of the portability layer.
typedef void *HANDLE;
typedef HANDLE *LPHANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits are set through a signed pointer-sized -1, so it never equals a null handle.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// Each argument is cut to a byte first: MAKEWORD(0x134, 0x12) gives 0x1234.
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | ((WORD)((BYTE)(hi))) << 8))
// The result is a signed LONG: MAKELONG(0xFFFF, 0x8000) is 0x8000FFFF, which reads as negative.
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | ((DWORD)((WORD)(hi))) << 16))
// The cast to DWORD_PTR lets a pointer-sized WPARAM or LPARAM be split; HIWORD masks to bits 16 to
// 31, so the top half of a 64-bit value is ignored.
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xFFFF))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xFFFF))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xFF))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xFF))

// Any non-negative code succeeds, S_FALSE (1) included; only a set sign bit fails.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)

struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef _GUID GUID;
typedef _GUID IID;
typedef _GUID CLSID;

inline bool operator==(const _GUID &a, const _GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i])
      return false;
  return true;
}
inline bool operator!=(const _GUID &a, const _GUID &b) { return !(a == b); }

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4, "32-bit words");
static_assert(sizeof(WPARAM) == sizeof(void *) && sizeof(LPARAM) == sizeof(void *) &&
                  sizeof(LRESULT) == sizeof(void *) && sizeof(DWORD_PTR) == sizeof(void *),
              "pointer-sized message words");
// 4 + 2 + 2 + 8 bytes, with no padding between the fields.
static_assert(sizeof(_GUID) == 16, "GUID is 16 bytes");
