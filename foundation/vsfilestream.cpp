// File stream.
#include "foundation/vsfilestream.h"

#include "portability/file.h"

// INVALID_HANDLE_VALUE is the closed state, and Close tests only for this value.
CVsFileStream::CVsFileStream() : m_hFile(INVALID_HANDLE_VALUE) {}

CVsFileStream::~CVsFileStream() { Close(); }

bool CVsFileStream::Initialize(const char *path, int mode) {
  // Initializing again closes any earlier file first.
  Close();
  if (mode == eRead)
    m_hFile = CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  else if (mode == eWrite)
    m_hFile = CreateFile(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  else
    m_hFile = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  // A null result is folded into INVALID_HANDLE_VALUE so a single closed-state test covers it.
  if (m_hFile == nullptr)
    m_hFile = INVALID_HANDLE_VALUE;
  return m_hFile != INVALID_HANDLE_VALUE;
}

bool CVsFileStream::Read(unsigned char *buffer, DWORD length, DWORD *got) {
  if (got)
    *got = 0;
  // A null buffer or zero length succeeds with got at 0 and no system call.
  if (!buffer || length == 0)
    return true;
  DWORD n = 0;
  if (!ReadFile(m_hFile, buffer, length, &n, nullptr))
    return false;
  if (got)
    *got = n;
  return true;
}

bool CVsFileStream::Write(const unsigned char *data, DWORD length, DWORD *written) {
  if (written)
    *written = 0;
  if (!data || length == 0)
    return true;
  DWORD n = 0;
  // A short write counts as failure even though written reports the partial count.
  bool ok = WriteFile(m_hFile, data, length, &n, nullptr) && n == length;
  if (written)
    *written = n;
  return ok;
}

void CVsFileStream::Close() {
  if (m_hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
  }
}
