/*
 * Runs a private docker-registry process for a test and holds the folder, port and command helpers
 * that the other fixtures share. The constructor makes a folder, then tries one port after
 * another; each try rewrites the config with the new address, spawns the server and polls it over
 * HTTP until it answers or exits. A positive pid_ stands for a child that still has to be reaped,
 * and stop() and the destructor act on that alone.
 */
#include "registry/test_registry.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime/linux/subprocess.h"

extern char** environ;

namespace mirn::testing {

// Port 0 in the zeroed address makes the kernel choose a free port, which getsockname then reads
// back. The socket closes on return, so the port is not reserved and a caller must be ready for
// its bind to fail.
int freeLoopbackPort() {
  const UniqueFd socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("Cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
  auto path = std::filesystem::temp_directory_path() / (prefix + "-" + Uuid::random().text());
  std::filesystem::create_directories(path);
  return path;
}

void runChecked(const std::vector<std::string>& arguments) {
  const auto result = runtime::runProcess(arguments);
  if (result.exitCode != 0) {
    std::string command;
    // Each argument brings a trailing space, so the message reads "umoci init failed: ..." without
    // further joining.
    for (const auto& argument : arguments) command += argument + " ";
    throw std::runtime_error(command + "failed: " + result.standardError);
  }
}

// The order is fixed: `new` needs the layout that `init` made, and `unpack` needs the image that
// `new` made. `work` has to be fresh, since copy_file fails when its target exists. The applet
// links are relative, so they find the busybox beside them both here and when the tree has become
// a container's root.
BusyboxBundle startBusyboxBundle(const std::filesystem::path& work, const std::string& tag,
                                 const std::vector<std::string>& applets) {
  BusyboxBundle made;
  made.layout = (work / "layout").string();
  made.image = made.layout + ":" + tag;
  made.bundle = work / "bundle";
  runChecked({"umoci", "init", "--layout", made.layout});
  runChecked({"umoci", "new", "--image", made.image});
  runChecked({"umoci", "unpack", "--image", made.image, made.bundle.string()});
  const auto bin = made.rootfs() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/busybox", bin / "busybox");
  for (const std::string& applet : applets) std::filesystem::create_symlink("busybox", bin / applet);
  return made;
}

void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

namespace {

// libcurl takes a return value other than the number of bytes handed over as a write error, so
// this claims them all.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A complete HTTP response of whatever status counts, so the 401 of a registry behind token
// authentication is an answer too. A refused connection or two seconds without completion gives
// false.
bool answers(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 2L);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  return ok;
}

}  // namespace

TestRegistry::TestRegistry(std::optional<TokenAuth> auth) {
  clearProxyEnvironment();
  folder_ = makeTemporaryFolder("mirn-registry");
  storage_ = folder_ / "storage";
  // Another test process may take the free port first; then the registry
  // exits and starts again on another one.
  for (int start = 0; start < 5; ++start) {
    if (startOnFreePort(auth)) return;
  }
  // A constructor that throws runs no destructor, so the folder stays and the log named here can
  // still be read.
  throw std::runtime_error("docker-registry did not start; see " + (folder_ / "registry.log").string());
}

bool TestRegistry::startOnFreePort(const std::optional<TokenAuth>& auth) {
  host_ = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const auto config = folder_ / "config.yml";
  {
    // The inner scope closes the stream, which flushes the config before the registry is started
    // to read it.
    std::ofstream out(config);
    out << "version: 0.1\n"
        << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
        << "storage:\n  filesystem:\n    rootdirectory: " << storage_.string() << "\n  delete:\n    enabled: true\n"
        << "http:\n  addr: " << host_ << "\n  secret: " << Uuid::random().text() << "\n";
    if (auth) {
      out << "auth:\n  token:\n    realm: " << auth->realm << "\n    service: " << auth->service
          << "\n    issuer: " << auth->issuer << "\n    rootcertbundle: " << auth->rootCertificateBundle.string() << "\n";
    }
  }
  const std::string logPath = (folder_ / "registry.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier failed starts, and stops stdout and stderr, opened
  // separately on one file, from overwriting each other.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> arguments = {"docker-registry", "serve", config.string()};
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn; the null pointer ends the list.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("Cannot start docker-registry");
  // Bounded wait for the registry to listen; not a timing assertion.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (answers("http://" + host_ + "/v2/")) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited. That
    // call also reaps it, so pid_ is reset; otherwise stop() could signal a number the system has
    // given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // 300 pauses of 100 ms make about 30 seconds, plus the time the requests themselves take.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop();
  return false;
}

// Waits without a limit after SIGTERM, so the registry no longer writes to its storage when the
// destructor removes the folder. A second call finds pid_ at -1 and does nothing.
void TestRegistry::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

TestRegistry::~TestRegistry() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace mirn::testing
