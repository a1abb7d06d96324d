// HTTP fetch into memory over libcurl's easy interface.
#include "web/httpfetch.h"

#include "foundation/vsstream.h"
#include "portability/loadedlibrary.h"

// Types and constants only: the functions are resolved at run time.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// libcurl and the TLS, Kerberos and LDAP libraries it pulls in cost a few
// megabytes of resident memory; a phone that never fetches does not map them.
struct TCurl {
  CURLcode (*globalInit)(long flags);
  void (*globalCleanup)();
  CURL *(*easyInit)();
  CURLcode (*easySetopt)(CURL *curl, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL *curl);
  CURLcode (*easyGetinfo)(CURL *curl, CURLINFO info, ...);
  void (*easyCleanup)(CURL *curl);
};

const char kCurlLibrary[] = "libcurl.so.4";
std::string g_curlProblem;  // written once, before LoadCurl's first answer

void CleanupCurl();

const TCurl *LoadCurlOnce() {
  static TCurl curl;
  if (!UnixLoadLibraryFunctions(kCurlLibrary,
                                {{"curl_global_init", UnixFunctionSlot(curl.globalInit)},
                                 {"curl_global_cleanup", UnixFunctionSlot(curl.globalCleanup)},
                                 {"curl_easy_init", UnixFunctionSlot(curl.easyInit)},
                                 {"curl_easy_setopt", UnixFunctionSlot(curl.easySetopt)},
                                 {"curl_easy_perform", UnixFunctionSlot(curl.easyPerform)},
                                 {"curl_easy_getinfo", UnixFunctionSlot(curl.easyGetinfo)},
                                 {"curl_easy_cleanup", UnixFunctionSlot(curl.easyCleanup)}},
                                g_curlProblem))
    return nullptr;
  if (curl.globalInit(CURL_GLOBAL_ALL) != CURLE_OK) {
    g_curlProblem = "libcurl's global initialisation failed";
    return nullptr;  // the library stays loaded: its state is unknown
  }
  atexit(CleanupCurl);
  return &curl;
}

// Null when libcurl cannot be used; the first caller loads it, later ones wait.
const TCurl *LoadCurl() {
  static const TCurl *const curl = LoadCurlOnce();
  return curl;
}

void CleanupCurl() { LoadCurl()->globalCleanup(); }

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

// Polled by libcurl while the request runs, data or not.
int StopWhenCancelled(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const CQorHTTPCancel *cancel = static_cast<const CQorHTTPCancel *>(user);
  return cancel->IsCancelled() ? 1 : 0;
}

bool Fetch(const CVsString &url, const char *body, unsigned char *&result, DWORD &length,
           DWORD timeoutMs, const CQorHTTPCancel *cancel);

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
  return Fetch(url, body, result, length, timeoutMs, nullptr);
}

bool QorLoadHTTPText(const CVsString &url, std::string &text, const CQorHTTPCancel *cancel) {
  unsigned char *body = nullptr;
  DWORD length = 0;
  if (!Fetch(url, nullptr, body, length, 0, cancel))
    return false;
  text.assign(reinterpret_cast<const char *>(body));
  delete[] body;
  return true;
}

namespace {

bool Fetch(const CVsString &url, const char *body, unsigned char *&result, DWORD &length,
           DWORD timeoutMs, const CQorHTTPCancel *cancel) {
  if (url.IsEmpty() || (cancel && cancel->IsCancelled()))
    return false;
  const TCurl *lib = LoadCurl();
  if (!lib) {
    fprintf(stderr, "HTTP request not made: %s\n", g_curlProblem.c_str());
    return false;
  }
  CVsMemoryStream *stream = new CVsMemoryStream(1024);
  TReply reply{stream, false, false};
  CURL *curl = lib->easyInit();
  if (!curl) {
    stream->Unreference();
    return false;
  }
  std::string ca;
  {
    std::lock_guard<std::mutex> g(g_caLock);
    ca = g_caFile;
  }
  if (cancel) {
    lib->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenCancelled);
    lib->easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<CQorHTTPCancel *>(cancel));
    lib->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else {
    lib->easySetopt(curl, CURLOPT_NOPROGRESS, 1L);
  }
  lib->easySetopt(curl, CURLOPT_URL, url.SafeGetStr());
  lib->easySetopt(curl, CURLOPT_WRITEFUNCTION, WriteToStream);
  lib->easySetopt(curl, CURLOPT_WRITEDATA, &reply);
  lib->easySetopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  if (body)
    lib->easySetopt(curl, CURLOPT_POSTFIELDS, body);
  // A URL taken from settings must not reach local files or other schemes.
  lib->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty())
    lib->easySetopt(curl, CURLOPT_CAINFO, ca.c_str());
  // A silent server must not hold the caller's thread for ever.
  lib->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib->easySetopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  lib->easySetopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib->easySetopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // The limit bounds the whole request, connection included.
  if (!timeoutMs)
    timeoutMs = g_defaultTimeoutMs;
  lib->easySetopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutMs));
  if (timeoutMs < 30000)
    lib->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
  CURLcode rc = lib->easyPerform(curl);
  long status = 0;
  if (rc == CURLE_OK)
    lib->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib->easyCleanup(curl);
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

}  // namespace
