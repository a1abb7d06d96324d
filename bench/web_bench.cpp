// Round trip of each web-services request shape through QorLoadHTTPResultToMemory
// to a python3 server on 127.0.0.1, beside the curl tool fetching the same URL
// with the same body in the same run (curl's own time_total, so its process
// start is not counted). Plain http and https with a certificate made for the
// run. Usage: bench_web [rounds, default 40]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web/httpfetch.h"

// posix_spawnp is handed this process's environment, so the children see the same PATH.
extern char **environ;

namespace {

// Answers every path with a fixed body: /jpg with 24 KiB (a security image),
// anything else with a short INI text.
const char kServer[] = R"PY(
import http.server, socketserver, ssl, sys
directory, scheme = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n:
            self.rfile.read(n)
        body = b'\xff' * 24576 if self.path.startswith('/jpg') else b'Success=1\nBalance=1.00\n'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = answer
    do_POST = answer
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
if scheme == 'https':
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(directory + '/cert.pem', directory + '/key.pem')
    s.socket = c.wrap_socket(s.socket, server_side=True)
with open(directory + '/port.' + scheme, 'w') as f:
    f.write(str(s.server_address[1]))
s.serve_forever()
)PY";

// Builds a null-terminated argv whose pointers point into args, which stays alive for the whole
// spawn call. The child's stdout goes to out, created or truncated with mode 0600, and its stderr
// to /dev/null. posix_spawnp searches PATH for argv[0], and a failed spawn returns -1.
pid_t Spawn(const std::vector<std::string> &args, const std::string &out = "/dev/null") {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Returns the exit code, or -1 for the -1 pid of a failed Spawn, a failed wait, or a child ended
// by a signal, so callers only need to compare with 0.
int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file gives an empty string, which the port poll in main takes as not ready yet.
std::string Slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// For even counts this is the upper median: 40 rounds give index 20, the larger of the two middle
// values.
double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Shape {
  const char *name;
  bool tls;
  const char *path;
  const char *body;  // null for a GET
};

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
  // mkdtemp fills in the X's and creates the directory. It holds the certificate, the server
  // script, the port files and curl's output.
  char dirTemplate[] = "/tmp/fenwa_bench_web_XXXXXX";
  if (!mkdtemp(dirTemplate))
    return 1;
  const std::string dir = dirTemplate;
  if (Wait(Spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                  dir + "/cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"})) != 0) {
    fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  std::ofstream(dir + "/server.py") << kServer;
  // The script binds port 0 so the system picks a free port, then writes that port to port.http or
  // port.https in the run directory.
  pid_t servers[2] = {Spawn({"python3", dir + "/server.py", dir, "http"}),
                      Spawn({"python3", dir + "/server.py", dir, "https"})};
  std::string ports[2];
  // Polls every 50 ms, up to 100 times (5 s), until both servers have written their ports.
  for (int i = 0; i < 100 && (ports[0].empty() || ports[1].empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ports[0] = Slurp(dir + "/port.http");
    ports[1] = Slurp(dir + "/port.https");
  }
  if (ports[0].empty() || ports[1].empty()) {
    fprintf(stderr, "the python3 servers did not start\n");
    for (pid_t s : servers)
      kill(s, SIGTERM);
    return 1;
  }
  // Lets QorLoadHTTPResultToMemory trust the run's certificate; it is set back to an empty path
  // before exit.
  QorSetHTTPTrustedCAFile((dir + "/cert.pem").c_str());

  const Shape shapes[] = {
      {"message check (GET)", false, "/msg?nat=4", nullptr},
      {"provisioning data (GET)", true, "/prov?n=4", nullptr},
      {"security image 24 KiB (GET)", true, "/jpg", nullptr},
      {"account creation (POST)", true, "/create",
       "&s=7&SecurityID=X%201&FirstName=John&LastName=Smith&FirstNameLastName=Smith%2c%20John&Email=a%40b"
       "&Address=&CountryID=44&Password=p%26w&NAT=4"},
      {"custom login (POST)", true, "/login",
       "&DisplayName=D&Username=u&AuthorizationUser=a&Password=pw&NAT=4"},
      {"balance (POST)", true, "/bal", "&Username=u&Password=pw"},
  };
  printf("%-30s %12s %12s %7s   (medians of %d rounds, ms)\n", "request", "ours", "curl", "ratio", rounds);
  int failures = 0;
  for (const Shape &s : shapes) {
    const std::string url =
        std::string(s.tls ? "https" : "http") + "://127.0.0.1:" + ports[s.tls ? 1 : 0] + s.path;
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      unsigned char *result = nullptr;
      DWORD length = 0;
      auto t0 = std::chrono::steady_clock::now();
      // The steady clock times the whole call, connecting included, and the result buffer is freed
      // with delete[] whether or not the call succeeded.
      bool ok = QorLoadHTTPResultToMemory(CVsString(url.c_str()), s.body, s.body ? DWORD(strlen(s.body)) : 0,
                                          result, length, 10000);
      auto t1 = std::chrono::steady_clock::now();
      delete[] result;
      if (!ok)
        ++failures;
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

      // -o discards the body, and -w prints only time_total in seconds. Spawn sends that into
      // curl.out, and it is turned into milliseconds below.
      std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}"};
      if (s.tls)
        curl.insert(curl.end(), {"--cacert", dir + "/cert.pem"});
      if (s.body)
        curl.insert(curl.end(), {"--data-binary", s.body});
      curl.push_back(url);
      // A failed curl still adds a sample; atof of an empty file gives 0.
      if (Wait(Spawn(curl, dir + "/curl.out")) != 0)
        ++failures;
      theirs.push_back(atof(Slurp(dir + "/curl.out").c_str()) * 1000);
    }
    double a = Median(ours), b = Median(theirs);
    // The ratio is our median over curl's, and it is 0 when curl's median is 0.
    printf("%-30s %12.3f %12.3f %7.2f\n", s.name, a, b, b > 0 ? a / b : 0);
  }
  // The servers are stopped and reaped before the directory is removed.
  for (pid_t s : servers) {
    kill(s, SIGTERM);
    Wait(s);
  }
  QorSetHTTPTrustedCAFile("");
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing.
  std::filesystem::remove_all(dir, ignored);
  if (failures)
    printf("%d requests failed\n", failures);
  return failures ? 1 : 0;
}
