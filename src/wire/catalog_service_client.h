// The client side of vantorell.catalog.v1.CatalogService.
#pragma once

#include "vantorell/catalog/v1/catalog.pb.h"
#include "wire/call_options.h"
#include "wire/response_handlers.h"
#include "wire/streaming_response.h"
#include "wire/unary_response.h"

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace mirn::wire {

namespace catalog_v1 = ::vantorell::catalog::v1;

// One overridable operation per method, in table order:
//   - unary methods take the request with its metadata and the call options,
//     and return the whole response (initial metadata, the message or the
//     error, trailing metadata) without looking at it;
//   - server-streaming methods also take the handler that reads the response
//     stream; the call lasts as long as the handler runs.
// On top of them every implementation offers, under the same names:
//   - (request, options, onResponse): applies the caller's handler and
//     returns its result;
//   - (message, metadata = {}, options = {}, onResponse = ReturnMessage) for
//     unary methods, which by default returns the response message or throws
//     its RpcError;
//   - (message, onResponse) and (message, metadata, options, onResponse) for
//     server-streaming methods, which have no default handler.
// A handler returns its value directly or as an asio::awaitable. Requests are
// always encoded as protobuf.
class CatalogServiceClientInterface {
 public:
  virtual ~CatalogServiceClientInterface() = default;

  virtual asio::awaitable<UnaryResponse<catalog_v1::ListAppsResponse>> listApps(
      ClientRequest<catalog_v1::ListAppsRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<catalog_v1::GetComposeResponse>> getCompose(
      ClientRequest<catalog_v1::GetComposeRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<catalog_v1::GetAppIconResponse>> getAppIcon(
      ClientRequest<catalog_v1::GetAppIconRequest> request, CallOptions options) = 0;

  template <typename Handler>
  auto listApps(ClientRequest<catalog_v1::ListAppsRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(listApps(std::move(request), std::move(options)), std::move(onResponse));
  }
  template <typename Handler = ReturnMessage>
  auto listApps(catalog_v1::ListAppsRequest message, Metadata metadata = {}, CallOptions options = {},
                Handler onResponse = {}) {
    return listApps(ClientRequest<catalog_v1::ListAppsRequest>{std::move(message), std::move(metadata)},
                    std::move(options), std::move(onResponse));
  }
  template <typename Handler>
  auto getCompose(ClientRequest<catalog_v1::GetComposeRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(getCompose(std::move(request), std::move(options)), std::move(onResponse));
  }
  template <typename Handler = ReturnMessage>
  auto getCompose(catalog_v1::GetComposeRequest message, Metadata metadata = {}, CallOptions options = {},
                  Handler onResponse = {}) {
    return getCompose(ClientRequest<catalog_v1::GetComposeRequest>{std::move(message), std::move(metadata)},
                      std::move(options), std::move(onResponse));
  }
  template <typename Handler>
  auto getAppIcon(ClientRequest<catalog_v1::GetAppIconRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(getAppIcon(std::move(request), std::move(options)), std::move(onResponse));
  }
  template <typename Handler = ReturnMessage>
  auto getAppIcon(catalog_v1::GetAppIconRequest message, Metadata metadata = {}, CallOptions options = {},
                  Handler onResponse = {}) {
    return getAppIcon(ClientRequest<catalog_v1::GetAppIconRequest>{std::move(message), std::move(metadata)},
                      std::move(options), std::move(onResponse));
  }
};

// Carries every call over a shared channel, which it never creates or shuts
// down. Calls complete through gRPC's callback API and resume on the caller's
// executor.
class CatalogServiceClientStub final : public CatalogServiceClientInterface {
 public:
  explicit CatalogServiceClientStub(std::shared_ptr<grpc::Channel> client) : client_(std::move(client)) {}

  using CatalogServiceClientInterface::getAppIcon;
  using CatalogServiceClientInterface::getCompose;
  using CatalogServiceClientInterface::listApps;

  asio::awaitable<UnaryResponse<catalog_v1::ListAppsResponse>> listApps(
      ClientRequest<catalog_v1::ListAppsRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<catalog_v1::GetComposeResponse>> getCompose(
      ClientRequest<catalog_v1::GetComposeRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<catalog_v1::GetAppIconResponse>> getAppIcon(
      ClientRequest<catalog_v1::GetAppIconRequest> request, CallOptions options) override;

 private:
  std::shared_ptr<grpc::Channel> client_;
};

}  // namespace mirn::wire
