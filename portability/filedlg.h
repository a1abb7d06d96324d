// The common file open and save dialogs over GTK's file selection.
#pragma once

#include "portability/msgqueue.h"
#include "portability/win32types.h"

typedef struct tagOFN {
  DWORD lStructSize;
  HWND hwndOwner;
  HANDLE hInstance;
  LPCSTR lpstrFilter;
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPSTR lpstrFile;
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  void *lpfnHook;
  LPCSTR lpTemplateName;
} OPENFILENAME, *LPOPENFILENAME;

// Modal file selections titled "Select File to import." and "Select File to
// save to."; 1 with the chosen path in lpstrFile (at most nMaxFile - 1 bytes
// and a terminator), 0 when cancelled (the buffer is left alone), when the
// path does not fit, or without GTK.
BOOL GetOpenFileName(LPOPENFILENAME ofn);
BOOL GetSaveFileName(LPOPENFILENAME ofn);
