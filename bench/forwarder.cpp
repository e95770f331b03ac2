// The TCP forwarder against a direct connection on loopback: the time of one
// request on a fresh connection (connect, 64 bytes out, 64 bytes back, close)
// and the throughput of one long stream, each printed with its ratio.
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <functional>

#include "runtime/port_forwarding.h"
#include "socket_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sockets = mirn::testing;

constexpr int kRequests = 2000;
// 512 MiB, a whole multiple of the 1 MiB chunk below, so 512 sends add up to exactly this amount.
constexpr std::size_t kStreamBytes = 512u << 20;

// Returns the mean, not a median: the whole loop's time divided by kRequests. The descriptor
// closes at the end of each pass, so the close is timed as well.
double millisecondsPerRequest(std::uint16_t port) {
  const std::string request(64, 'r');
  const auto started = Clock::now();
  for (int index = 0; index < kRequests; ++index) {
    const mirn::UniqueFd client = sockets::connectTcp(port);
    sockets::sendAll(client.get(), request);
    if (sockets::readExactly(client.get(), request.size()) != request) std::abort();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count() / kRequests;
}

double mebibytesPerSecond(std::uint16_t port) {
  const std::string chunk(1 << 20, 's');
  const auto started = Clock::now();
  const mirn::UniqueFd client = sockets::connectTcp(port);
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) sockets::sendAll(client.get(), chunk);
  ::shutdown(client.get(), SHUT_WR);
  // The sink answers once it has read everything.
  if (sockets::readToEnd(client.get()) != "done") std::abort();
  // The clock stops after the sink's answer, so bytes still waiting in socket buffers do not count
  // as delivered. A run of 2 seconds gives 512 / 2 = 256 MiB/s.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return static_cast<double>(kStreamBytes >> 20) / seconds;
}

// The ratio reads differently by unit: above 1 the forwarder is slower for a latency, but faster
// for a throughput.
void report(const char* what, const char* unit, double direct, double forwarded) {
  std::printf("%-22s direct %10.3f %s   forwarded %10.3f %s   ratio %.2f\n", what, direct, unit, forwarded, unit,
              forwarded / direct);
}

}  // namespace

int main() {
  sockets::TcpServer echo([](int fd) {
    // Must equal the request size in millisecondsPerRequest: waiting for more would leave both
    // ends waiting.
    const std::string request = sockets::readExactly(fd, 64);
    sockets::sendAll(fd, request);
  });
  sockets::TcpServer sink([](int fd) {
    // Returns only at the end of the stream, which the client's shutdown of its sending side
    // brings about.
    sockets::readToEnd(fd);
    sockets::sendAll(fd, "done");
  });

  // Declared before the forwarding that runs on its executor, so it is destroyed after it.
  asio::thread_pool pool(2);
  mirn::runtime::AsioPortForwarding forwarding(pool.get_executor());
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system choose a free port, which port() tells below.
  const auto echoForwarder = forwarding.start(mirn::runtime::ForwardedProtocol::tcp, {loopback, 0}, {loopback, echo.port()});
  const auto sinkForwarder = forwarding.start(mirn::runtime::ForwardedProtocol::tcp, {loopback, 0}, {loopback, sink.port()});

  report("request latency", "ms ", millisecondsPerRequest(echo.port()), millisecondsPerRequest(echoForwarder->port()));
  report("stream throughput", "MiB/s", mebibytesPerSecond(sink.port()), mebibytesPerSecond(sinkForwarder->port()));
  return 0;
}
