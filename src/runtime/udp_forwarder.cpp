#include "runtime/udp_forwarder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <map>
#include <vector>

#include "runtime/forwarder_parts.h"

namespace mirn::runtime {
namespace {

using asio::ip::udp;

// Room for the largest datagram IPv4 carries, 65,507 bytes.
constexpr std::size_t kDatagramBufferSize = 65536;

udp::endpoint udpEndpoint(const ForwarderEndpoint& endpoint) { return {endpoint.address, endpoint.port}; }

}  // namespace

// Everything runs on one strand: the bound socket is shared by every flow's
// replies, and the flow table by the listener and the flows.
struct UdpForwarder::State : std::enable_shared_from_this<State> {
  State(asio::thread_pool::executor_type executor, const ForwarderEndpoint& target,
        const PortForwardingOptions& options)
      : executor(executor), strand(asio::make_strand(executor)), socket(strand), target(udpEndpoint(target)),
        options(options) {}

  struct Flow {
    Flow(std::shared_ptr<State> owner, udp::endpoint client, DescriptorBudget::Claim descriptor)
        : owner(std::move(owner)),
          token(this->owner->live.enter()),
          descriptor(std::move(descriptor)),
          client(std::move(client)),
          upstream(this->owner->strand),
          idleTimer(this->owner->strand),
          lastActivity(std::chrono::steady_clock::now()) {}

    std::shared_ptr<State> owner;
    LiveParts::Token token;
    DescriptorBudget::Claim descriptor;
    udp::endpoint client;
    udp::socket upstream;
    asio::steady_timer idleTimer;
    std::chrono::steady_clock::time_point lastActivity;
    std::list<udp::endpoint>::iterator recency;
    bool ended = false;
  };

  // The token comes after `self`, so it is released while the state lives.
  static asio::awaitable<void> receiveFromClients(std::shared_ptr<State> self, LiveParts::Token) {
    std::vector<char> buffer(kDatagramBufferSize);
    for (;;) {
      udp::endpoint sender;
      asio::error_code error;
      const std::size_t count = co_await self->socket.async_receive_from(
          asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
      if (self->closing) co_return;
      if (error) {
        self->options.logger.debug("Cannot receive on port " + std::to_string(self->port) + ": " + error.message());
        continue;
      }
      const std::shared_ptr<Flow> flow = self->flowFor(sender);
      if (!flow) continue;
      self->touch(*flow);
      // A full send buffer drops the datagram, as the network may; an
      // unreachable target is reported later on the flow's socket.
      flow->upstream.send(asio::buffer(buffer.data(), count), 0, error);
    }
  }

  std::shared_ptr<Flow> flowFor(const udp::endpoint& client) {
    if (const auto found = flows.find(client); found != flows.end()) return found->second;
    // The flow's upstream socket; beyond the budget the datagram is dropped.
    DescriptorBudget::Claim descriptor = options.descriptors->claim(1);
    if (!descriptor) return nullptr;
    auto flow = std::make_shared<Flow>(shared_from_this(), client, std::move(descriptor));
    asio::error_code error;
    flow->upstream.open(target.protocol(), error);
    if (!error) flow->upstream.connect(target, error);
    if (!error) flow->upstream.non_blocking(true, error);
    if (error) {
      options.logger.error("Cannot open a flow to " + target.address().to_string() + ":" +
                           std::to_string(target.port()) + ": " + error.message());
      return nullptr;
    }
    if (flows.size() >= options.maxUdpFlows) end(flows.at(recency.back()));
    recency.push_front(client);
    flow->recency = recency.begin();
    flows.emplace(client, flow);
    asio::co_spawn(strand, relayReplies(flow), asio::detached);
    asio::co_spawn(strand, expireWhenIdle(flow), asio::detached);
    return flow;
  }

  void touch(Flow& flow) {
    flow.lastActivity = std::chrono::steady_clock::now();
    recency.splice(recency.begin(), recency, flow.recency);
  }

  // Takes its own reference: the table's may be the last one.
  void end(const std::shared_ptr<Flow> flow) {
    if (flow->ended) return;
    flow->ended = true;
    asio::error_code ignored;
    flow->upstream.close(ignored);
    flow->idleTimer.cancel();
    recency.erase(flow->recency);
    flows.erase(flow->client);
  }

  static asio::awaitable<void> relayReplies(std::shared_ptr<Flow> flow) {
    State& self = *flow->owner;
    std::vector<char> buffer(kDatagramBufferSize);
    for (;;) {
      asio::error_code error;
      const std::size_t count =
          co_await flow->upstream.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (flow->ended) co_return;
      // The target's port is closed for now (an app still starting): the
      // flow stays and later datagrams may reach it.
      if (error == asio::error::connection_refused) continue;
      if (error) {
        self.end(flow);
        co_return;
      }
      self.touch(*flow);
      // Replies leave from the bound socket, so the client sees the port it
      // sent to.
      self.socket.send_to(asio::buffer(buffer.data(), count), flow->client, 0, error);
    }
  }

  static asio::awaitable<void> expireWhenIdle(std::shared_ptr<Flow> flow) {
    State& self = *flow->owner;
    for (;;) {
      const auto deadline = flow->lastActivity + self.options.udpIdleTimeout;
      if (std::chrono::steady_clock::now() >= deadline) {
        self.end(flow);
        co_return;
      }
      flow->idleTimer.expires_at(deadline);
      asio::error_code error;
      co_await flow->idleTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (flow->ended) co_return;
    }
  }

  // On the strand: stops receiving and ends every flow.
  void shutDown() {
    closing = true;
    asio::error_code ignored;
    socket.close(ignored);
    while (!flows.empty()) end(flows.begin()->second);
  }

  asio::thread_pool::executor_type executor;
  asio::strand<asio::thread_pool::executor_type> strand;
  udp::socket socket;
  udp::endpoint target;
  PortForwardingOptions options;
  LiveParts live;
  std::uint16_t port = 0;
  bool closing = false;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  // Client endpoints, the most recently active first.
  std::list<udp::endpoint> recency;
};

std::unique_ptr<UdpForwarder> UdpForwarder::start(asio::thread_pool::executor_type executor,
                                                  const ForwarderEndpoint& bindEndpoint,
                                                  const ForwarderEndpoint& targetEndpoint,
                                                  const PortForwardingOptions& options) {
  auto state = std::make_shared<State>(executor, targetEndpoint, options);
  const udp::endpoint bound = udpEndpoint(bindEndpoint);
  asio::error_code error;
  // No address reuse: with it a second bind of the same UDP port succeeds
  // and the conflict is never seen.
  udp::socket& socket = state->socket;
  socket.open(bound.protocol(), error);
  if (!error) socket.bind(bound, error);
  if (!error) socket.non_blocking(true, error);
  if (error) throw ForwarderError(error.message());
  state->port = socket.local_endpoint().port();
  const std::uint16_t port = state->port;
  asio::co_spawn(state->strand, State::receiveFromClients(state, state->live.enter()), asio::detached);
  return std::make_unique<UdpForwarder>(std::move(state), port);
}

UdpForwarder::UdpForwarder(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}

UdpForwarder::~UdpForwarder() { close(); }

void UdpForwarder::close() { closeForwarderState(state_); }

}  // namespace mirn::runtime
