// Test helper: python3's http.server on 127.0.0.1 (or another address of the
// test's own) with a port of the system's choosing, plain or over TLS with a
// certificate made for that address. It serves the
// files of a directory and logs every request line ("GET /path") to a file. A
// POST echoes its body, or answers the file "name.post" when there is one. A GET
// of a path beginning "/trickle" promises a long body and sends 2 bytes a second.
// A GET of a file held with Hold waits without answering until Release.
#pragma once

#include "python_server.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class LocalHttpServer {
 public:
  ~LocalHttpServer() { Stop(); }

  // dir: an existing private directory for the served files, the certificate and
  // the log. False when the server did not come up within a few seconds.
  bool Start(const std::string &dir, bool tls, const std::string &host = "127.0.0.1") {
    dir_ = dir;
    root_ = dir + "/www";
    host_ = host;
    mkdir(root_.c_str(), 0700);
    if (tls && !python_server::MakeLoopbackCertificate(dir, host))
      return false;
    std::ofstream(dir + "/server.py") << kScript;
    const std::string portFile = dir + "/port";
    return python_server::Start({dir + "/server.py", root_, dir + "/cert.pem", dir + "/key.pem", portFile,
                                 dir + "/access.log", tls ? "https" : "http", host},
                                portFile, &pid_, &port_);
  }

  void Stop() { python_server::Stop(&pid_); }

  void Serve(const std::string &name, const std::string &body) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << body;
  }
  // A POST to /name answers `body` (other POSTs echo what they sent).
  void ServePost(const std::string &name, const std::string &body) { Serve(name + ".post", body); }
  void Hold(const std::string &name) { Serve(name + ".hold", ""); }
  void Release(const std::string &name) { unlink((root_ + "/" + name + ".hold").c_str()); }
  std::string Log() const {
    std::ifstream in(dir_ + "/access.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  int Port() const { return port_; }
  std::string Url(bool tls, const std::string &path) const {
    return std::string(tls ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
  }

 private:
  static constexpr const char *kScript = R"PY(
import http.server, os, ssl, sys, time
root, cert, key, portfile, logfile, scheme, host = sys.argv[1:8]
os.chdir(root)
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        with open(logfile, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
    def do_GET(self):
        held = os.path.join(root, self.path.lstrip("/").split("?")[0] + ".hold")
        while os.path.isfile(held):
            time.sleep(0.05)
        if not self.path.startswith("/trickle"):
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.end_headers()
        try:
            for _ in range(50000):
                self.wfile.write(b"ab")
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        canned = os.path.join(root, self.path.lstrip("/").split("?")[0] + ".post")
        if os.path.isfile(canned):
            with open(canned, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer((host, 0), Handler)
if scheme == "https":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";
  std::string dir_, root_, host_ = "127.0.0.1";
  pid_t pid_ = -1;
  int port_ = 0;
};
