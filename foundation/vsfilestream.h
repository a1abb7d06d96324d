// Byte stream over a file of the portability layer.
#pragma once

#include "foundation/vsstream.h"

class CVsFileStream : public IVsStream, public CVsReference {
 public:
  enum EMode { eRead = 0, eWrite = 1, eReadWrite = 2 };

  CVsFileStream();
  ~CVsFileStream() override;

  VS_STREAM_REFERENCE_SLOTS

  // Mode 0: an existing file for reading; 1: created or truncated for writing;
  // anything else: opened or created for reading and writing.
  bool Initialize(const char *path, int mode);
  bool Read(unsigned char *buffer, DWORD length, DWORD *got) override;
  // True only when every byte was written; written says how many went out.
  bool Write(const unsigned char *data, DWORD length, DWORD *written) override;
  void Close() override;

  CVsFileStream(const CVsFileStream &) = delete;
  CVsFileStream &operator=(const CVsFileStream &) = delete;

 private:
  HANDLE m_hFile;
};
