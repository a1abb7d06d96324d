// Test helper: python3's http.server on 127.0.0.1 with a port of the system's
// choosing, plain or over TLS with a certificate made for 127.0.0.1. It serves the
// files of a directory and logs every request line ("GET /path") to a file. A
// POST echoes its body, or answers the file "name.post" when there is one.
#pragma once

#include "portability/run_program.h"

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
  bool Start(const std::string &dir, bool tls) {
    dir_ = dir;
    root_ = dir + "/www";
    mkdir(root_.c_str(), 0700);
    if (tls) {
      ProgramResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem",
                                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1"});
      if (!r.Exited0())
        return false;
    }
    std::ofstream(dir + "/server.py") << kScript;
    const std::string portFile = dir + "/port";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string py = ProgramPath("python3");
      execl(py.c_str(), py.c_str(), (dir + "/server.py").c_str(), root_.c_str(),
            (dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str(), portFile.c_str(),
            (dir + "/access.log").c_str(), tls ? "https" : "http", (char *)nullptr);
      _exit(127);
    }
    // python3 with its ssl module can take many seconds to start on a
    // loaded machine: wait while it lives, up to 60 s.
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(portFile);
      if (in >> port_)
        return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  void Serve(const std::string &name, const std::string &body) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << body;
  }
  // A POST to /name answers `body` (other POSTs echo what they sent).
  void ServePost(const std::string &name, const std::string &body) { Serve(name + ".post", body); }
  std::string Log() const {
    std::ifstream in(dir_ + "/access.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  int Port() const { return port_; }
  std::string Url(bool tls, const std::string &path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static constexpr const char *kScript = R"PY(
import http.server, os, ssl, sys
root, cert, key, portfile, logfile, scheme = sys.argv[1:7]
os.chdir(root)
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        with open(logfile, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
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
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if scheme == "https":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";
  std::string dir_, root_;
  pid_t pid_ = -1;
  int port_ = 0;
};
