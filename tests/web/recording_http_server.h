// Test helper: a python3 HTTP(S) server on 127.0.0.1 that records every
// request (method, path with query, body) and answers from a route table the
// test fills: status, body, a stall that never answers, a hold that
// answers once the test routes the path again, or an answer for one request.
#pragma once

#include "python_server.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class RecordingHttpServer {
 public:
  struct Request {
    std::string method, path, body;
    std::string Text() const { return method + " " + path + " " + body; }
  };

  ~RecordingHttpServer() { Stop(); }

  bool Start(const std::string &dir, bool tls) {
    dir_ = dir;
    tls_ = tls;
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/routes");
    if (tls && !python_server::MakeLoopbackCertificate(dir))
      return false;
    std::ofstream(dir + "/server.py") << kScript;
    return python_server::Start({dir + "/server.py", dir, tls ? "https" : "http"}, dir + "/port", &pid_, &port_);
  }

  void Stop() { python_server::Stop(&pid_); }

  // The answer for a path (query ignored). stall: the request is read and
  // never answered.
  void Route(const std::string &path, int status, const std::string &body, bool stall = false) {
    std::string file = dir_ + "/body" + std::to_string(++bodies_);
    std::ofstream(file, std::ios::binary) << body;
    std::ofstream(dir_ + "/routes", std::ios::app) << path << "\t" << status << "\t" << (stall ? 1 : 0) << "\t"
                                                   << file << "\n";
  }

  // Requests for the path wait, unanswered, until a later Route for it
  // gives their answer (at most two minutes).
  void Hold(const std::string &path) {
    std::ofstream(dir_ + "/routes", std::ios::app) << path << "\t0\t2\t-\n";
  }

  // An answer for the next request for the path only (a held one takes it);
  // the path's earlier routes answer the requests after it again.
  void RouteOnce(const std::string &path, int status, const std::string &body) {
    std::string file = dir_ + "/body" + std::to_string(++bodies_);
    std::ofstream(file, std::ios::binary) << body;
    std::ofstream(dir_ + "/routes", std::ios::app) << path << "\t" << status << "\t3\t" << file << "\n";
  }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_ + "/requests");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Request r;
      std::string hex;
      std::getline(fields, r.method, '\t');
      std::getline(fields, r.path, '\t');
      std::getline(fields, hex, '\t');
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back(r);
    }
    return out;
  }

  std::string CertFile() const { return dir_ + "/cert.pem"; }
  std::string Url(const std::string &path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static constexpr const char *kScript = R"PY(
import http.server, os, ssl, sys, threading, time
d, scheme = sys.argv[1:3]
used, taking = set(), threading.Lock()
def route(path):
    # stall 0: answer, 1: never answer, 2: hold, 3: answer one request only.
    found = None
    with taking, open(os.path.join(d, "routes")) as f:
        for n, line in enumerate(f):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 4 or not line.endswith("\n"):
                continue  # a line still being written
            p, status, stall, body = fields
            if p == path and n not in used:
                found = (int(status), int(stall), body, n)
        if found is not None and found[1] == 3:
            used.add(found[3])
    return found
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, fmt, *args):
        pass
    def answer(self, method):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        with open(os.path.join(d, "requests"), "a") as f:
            f.write("%s\t%s\t%s\n" % (method, self.path, body.hex()))
        path = self.path.split("?")[0]
        r = route(path)
        held_until = time.monotonic() + 120
        while r is not None and r[1] == 2 and time.monotonic() < held_until:
            time.sleep(0.05)
            r = route(path)
        if r is None or r[1] == 2:
            r = (404, 0, None)
        status, stall, bodyfile = r[0], r[1] == 1, r[2]
        if stall:
            time.sleep(60)
            return
        data = b"not here" if bodyfile is None else open(bodyfile, "rb").read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer("GET")
    def do_POST(self):
        self.answer("POST")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if scheme == "https":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
server.serve_forever()
)PY";
  std::string dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  int bodies_ = 0;
};
