// HTTP fetch into memory over libcurl's easy interface.
#include "web/httpfetch.h"

#include "foundation/vsstream.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

std::mutex g_caLock;
std::string g_caFile;
std::atomic<DWORD> g_defaultTimeoutMs{kQorDefaultHTTPTimeoutMs};

struct TReply {
  CVsMemoryStream *stream;
  bool tooLong;
  bool cut;
};

size_t WriteToStream(char *data, size_t size, size_t count, void *user) {
  TReply *reply = static_cast<TReply *>(user);
  if (count != 0 && size > SIZE_MAX / count)
    return 0;
  size_t n = size * count;
  if (n > kQorMaxHTTPReplyBytes || reply->stream->GetBufferSize() > kQorMaxHTTPReplyBytes - n) {
    reply->tooLong = true;
    return 0;  // aborts the transfer
  }
  DWORD written = 0;
  // A body the stream could not take whole must not pass for the reply.
  if (!reply->stream->Write(reinterpret_cast<const unsigned char *>(data), DWORD(n), &written) ||
      written != n) {
    reply->cut = true;
    return 0;
  }
  return n;
}

}  // namespace

void QorSetHTTPDefaultTimeout(DWORD timeoutMs) {
  g_defaultTimeoutMs = timeoutMs ? timeoutMs : kQorDefaultHTTPTimeoutMs;
}

void QorSetHTTPTrustedCAFile(const char *path) {
  std::lock_guard<std::mutex> g(g_caLock);
  g_caFile = path ? path : "";
}

bool QorLoadHTTPResultToMemory(const CVsString &url, const char *body, DWORD, unsigned char *&result,
                               DWORD &length, DWORD timeoutMs, bool, const char *,
                               const CVsList<CVsString> *, DWORD) {
  if (url.IsEmpty())
    return false;
  CVsMemoryStream *stream = new CVsMemoryStream(1024);
  TReply reply{stream, false, false};
  CURL *curl = curl_easy_init();
  if (!curl) {
    stream->Unreference();
    return false;
  }
  std::string ca;
  {
    std::lock_guard<std::mutex> g(g_caLock);
    ca = g_caFile;
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.SafeGetStr());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToStream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  if (body)
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  // A URL taken from settings must not reach local files or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // A silent server must not hold the caller's thread for ever.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // The limit bounds the whole request, connection included.
  if (!timeoutMs)
    timeoutMs = g_defaultTimeoutMs;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutMs));
  if (timeoutMs < 30000)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  bool ok = false;
  if (rc == CURLE_OK && status >= 200 && status <= 299 && !reply.tooLong && !reply.cut) {
    DWORD n = stream->GetBufferSize();
    unsigned char *out = new (std::nothrow) unsigned char[size_t(n) + 1]();
    if (out) {
      if (n)
        memcpy(out, stream->GetBuffer(), n);
      result = out;
      length = n;
      ok = true;
    }
  }
  stream->Unreference();
  return ok;
}
