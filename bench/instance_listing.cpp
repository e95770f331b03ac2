// The engine's listing under many instances, through its gRPC API on the
// engine socket:
//   instance_listing_bench SOCKET create TEMPLATE VERSION COUNT DATA_ROOT [NAME=VALUE...]
//     makes COUNT instances of the template with CreateInstance (named
//     bench-<n>, data in DATA_ROOT/apps/<id>, the variables given);
//   instance_listing_bench SOCKET list CALLS
//     calls ListInstances CALLS times and prints each call's milliseconds, one
//     a line, then the instance count on stderr.
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "logic/engine_client.h"
#include "logic/run_to_end.h"
#include "platform/uuid.h"

namespace {

using namespace mirn;

asio::awaitable<void> createInstances(std::string socket, std::string templateId, std::string version, int count,
                                      std::string dataRoot, ContainerServiceProtocol::VariableValues variables) {
  auto client = EngineClient::create(co_await asio::this_coro::executor, socket);
  for (int index = 0; index < count; ++index) {
    const std::string id = Uuid::random().text();
    co_await client->createInstance(templateId, version, id, "bench-" + std::to_string(index),
                                    dataRoot + "/apps/" + id, variables);
  }
}

asio::awaitable<void> listInstances(std::string socket, int calls) {
  auto client = EngineClient::create(co_await asio::this_coro::executor, socket);
  std::size_t count = 0;
  for (int call = 0; call < calls; ++call) {
    const auto started = std::chrono::steady_clock::now();
    count = (co_await client->listInstances()).size();
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::fprintf(stderr, "%zu instances\n", count);
}

// Runs the coroutine to its end; a failure is reported on stderr.
int runReporting(asio::awaitable<void> body) {
  const std::exception_ptr outcome = mirn::runToEnd(std::move(body));
  if (!outcome) return 0;
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "instance_listing_bench: %s\n", error.what());
  }
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: instance_listing_bench SOCKET create TEMPLATE VERSION COUNT DATA_ROOT [NAME=VALUE...]\n"
               "       instance_listing_bench SOCKET list CALLS\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 3 && arguments[1] == "list") {
    return runReporting(listInstances(arguments[0], std::atoi(arguments[2].c_str())));
  }
  if (arguments.size() >= 6 && arguments[1] == "create") {
    ContainerServiceProtocol::VariableValues variables;
    for (std::size_t index = 6; index < arguments.size(); ++index) {
      const auto equals = arguments[index].find('=');
      if (equals == std::string::npos) return usage();
      variables[arguments[index].substr(0, equals)] = arguments[index].substr(equals + 1);
    }
    return runReporting(createInstances(arguments[0], arguments[2], arguments[3], std::atoi(arguments[4].c_str()),
                                    arguments[5], variables));
  }
  return usage();
}
