// A fake core library for the application's bridge tests. It exports the core's five C calls
// and a few "fakeCore*" calls through which a test steers it and reads what happened:
//
//   getGrpcClientCredentials  a PKI made with the openssl tool on first use (CA, a server
//                             certificate for localhost and 127.0.0.1, a client certificate),
//                             returned as the credentials JSON; steered by "credentials"
//                             (the literal text to return) and "key_form" ("ec": the client key
//                             as an "EC PRIVATE KEY" block)
//   setup                     records its arguments; answers "setup_result" when set, else
//                             starts core_peer.py on the listen address with the server
//                             certificate (once: later calls find it running and succeed)
//   closeGrpc, cleanup        recorded; closeGrpc stops the peer
//   freeString                counted; every text returned is counted too
//
// Built without the generated schemas, as the real library must not add a second copy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::recursive_mutex mu;
std::map<std::string, int> counts;
std::map<std::string, std::string> settings;
std::string calls;
std::string last_setup;
std::string dir;
pid_t peer = -1;

char* Give(const std::string& text) {
  ++counts["returned"];
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void Note(const std::string& call) {
  ++counts[call.substr(0, call.find('('))];
  if (!calls.empty()) calls += ",";
  calls += call;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef QUARN_FAKE_CORE_OUTDATED
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
#endif

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The folder of this instance's files, made on first use.
const std::string& Dir() {
  if (dir.empty()) {
    char tmpl[] = "/tmp/quarn-fake-core-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  return dir;
}

bool MakeLeaf(const std::string& name, const std::string& san, const std::string& usage) {
  const std::string d = Dir();
  std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage="
                                         << usage << "\nbasicConstraints=critical,CA:FALSE\n";
  return Run("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
             " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
             " >/dev/null 2>&1 && openssl x509 -req -in " + name + ".csr -CA ca.pem"
             " -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name +
             ".ext >/dev/null 2>&1");
}

bool MakePki() {
  const std::string d = Dir();
  if (access((d + "/client.key").c_str(), R_OK) == 0) return true;
  return !d.empty() &&
         Run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
             " -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fake core CA'"
             " -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1") &&
         MakeLeaf("server", "DNS:localhost,IP:127.0.0.1", "serverAuth") &&
         MakeLeaf("client", "DNS:client", "clientAuth") &&
         Run("cd " + d + " && openssl ec -in client.key -out client-ec.key >/dev/null 2>&1");
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

void StopPeer() {
  if (peer <= 0) return;
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  peer = -1;
}

// Starts the scripted peer on `listen` ("127.0.0.1:PORT"); "" when it serves.
std::string StartPeer(const std::string& listen) {
  const int port = std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
  if (!MakePki()) return "fake core: cannot make certificates";
  if (Accepts(port)) return "listen tcp " + listen + ": bind: address already in use";
  const std::string d = Dir();
  const std::string record = settings.count("record") ? settings["record"] : d + "/record.jsonl";
  const std::string script = settings.count("script") ? settings["script"] : d + "/script.json";
  const std::string args[] = {"/usr/bin/python3", QUARN_CORE_PEER_SCRIPT, QUARN_CORE_PEER_PY_DIR,
                              std::to_string(port), d + "/ca.pem", d + "/server.pem",
                              d + "/server.key", record, script};
  pid_t pid = fork();
  if (pid == 0) {
    const std::string out = d + "/peer.log";
    FILE* f = std::freopen(out.c_str(), "a", stdout);
    (void)f;
    dup2(1, 2);
    char* argv[10];
    for (int i = 0; i < 9; ++i) argv[i] = const_cast<char*>(args[i].c_str());
    argv[9] = nullptr;
    execv(argv[0], argv);
    _exit(127);
  }
  peer = pid;
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port)) return "";
    if (waitpid(peer, nullptr, WNOHANG) == peer) {
      peer = -1;
      return "fake core: the peer ended: " + Read(d + "/peer.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StopPeer();
  return "fake core: the peer did not listen";
}

struct AtUnload {
  ~AtUnload() {
    StopPeer();
    if (!dir.empty()) Run("rm -rf " + dir);
  }
} at_unload;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* setup(const char* base_dir, const char* working_dir,
                                                   const char* temp_dir, int32_t mode,
                                                   const char* listen, const char* secret,
                                                   int64_t status_port, uint8_t debug) {
  std::lock_guard lock(mu);
  Note("setup");
  last_setup = std::string(base_dir) + "|" + working_dir + "|" + temp_dir + "|" +
               std::to_string(mode) + "|" + listen + "|" + secret + "|" +
               std::to_string(status_port) + "|" + std::to_string(debug);
  if (auto it = settings.find("setup_result"); it != settings.end()) return Give(it->second);
  if (peer > 0) return Give("");
  return Give(StartPeer(listen));
}

__attribute__((visibility("default"))) void cleanup() {
  std::lock_guard lock(mu);
  Note("cleanup");
}

__attribute__((visibility("default"))) void closeGrpc(int32_t mode) {
  std::lock_guard lock(mu);
  Note("closeGrpc(" + std::to_string(mode) + ")");
  StopPeer();
}

__attribute__((visibility("default"))) void freeString(char* text) {
  std::lock_guard lock(mu);
  ++counts["freeString"];
  std::free(text);
}

#ifndef QUARN_FAKE_CORE_OUTDATED
__attribute__((visibility("default"))) char* getGrpcClientCredentials() {
  std::lock_guard lock(mu);
  Note("getGrpcClientCredentials");
  if (auto it = settings.find("credentials"); it != settings.end()) return Give(it->second);
  if (!MakePki()) return Give("");
  const std::string d = Dir();
  const std::string key = settings["key_form"] == "ec" ? "/client-ec.key" : "/client.key";
  return Give("{\"ca_certificate\":" + JsonText(Read(d + "/ca.pem")) +
              ",\"client_certificate\":" + JsonText(Read(d + "/client.pem")) +
              ",\"client_private_key\":" + JsonText(Read(d + key)) + "}");
}
#endif

// Test controls.
__attribute__((visibility("default"))) void fakeCoreSet(const char* key, const char* value) {
  std::lock_guard lock(mu);
  if (value) {
    settings[key] = value;
  } else {
    settings.erase(key);
  }
}

__attribute__((visibility("default"))) int fakeCoreCount(const char* name) {
  std::lock_guard lock(mu);
  return counts[name];
}

// "calls", "last_setup" or "dir"; the text stays valid until the next call.
__attribute__((visibility("default"))) const char* fakeCoreGet(const char* what) {
  std::lock_guard lock(mu);
  static std::string out;
  const std::string w = what;
  out = w == "calls" ? calls : w == "last_setup" ? last_setup : Dir();
  return out.c_str();
}

}  // extern "C"
