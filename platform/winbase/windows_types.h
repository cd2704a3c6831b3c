/*
 * The basic Windows types, under their Windows names, for the stand-in layers and the code that
 * calls them. Sizes follow the Windows ABI where callers depend on them (DWORD is 32 bits); WCHAR
 * is the platform's wchar_t, and "A" strings are UTF-8.
 */
#ifndef WINBASE_WINDOWS_TYPES_H
#define WINBASE_WINDOWS_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t HRESULT;
typedef int BOOL;
typedef unsigned int UINT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *PVOID;
typedef void *HANDLE;
typedef void *HWND;
typedef void *HINSTANCE;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef BYTE *PBYTE;
typedef BYTE *LPBYTE;
typedef const BYTE *LPCBYTE;
typedef DWORD *PDWORD;
typedef DWORD *LPDWORD;
typedef BOOL *PBOOL;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI

/* 100-nanosecond intervals since 1601-01-01 UTC, low half first. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

/* GetLastError returns the calling thread's last error value. */
DWORD GetLastError(void);
/* SetLastError sets the calling thread's last error value. */
void SetLastError(DWORD code);

#ifdef __cplusplus
}
#endif

#endif /* WINBASE_WINDOWS_TYPES_H */
