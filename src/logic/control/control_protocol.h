// The engine's control socket: the seven operations the desktop application's
// service interface offers, carried as JSON messages over a Unix-domain
// sequenced-packet socket. One message is one JSON object of at most 65,536
// bytes with at most one SCM_RIGHTS control message of at most 3 descriptors.
//
// Request: {"id": <number or string>, "method": "<selector>", "params": {...},
//           "fds": ["stdin" | "stdout" | "stderr", ...]}
// Reply:   {"id": <id>, "result": {...}}, every result key present, null for
//          an absent text.
// Refusal: {"id": <id or null>, "refused": "<reason>"}: the method did not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_coding.h"
#include "platform/unique_fd.h"

namespace mirn::control {

inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kMaxMessageDescriptors = 3;
inline constexpr std::string_view kSocketName = "software.quorvantic.Mirn.XPCService.sock";

enum class Method { configure, ping, createProcess, startProcess, waitProcess, resizeProcess, killProcess };

std::string_view selector(Method method);
std::optional<Method> methodForSelector(std::string_view selector);

// The standard streams of a process to create; invalid handles are streams
// the caller did not give.
struct ProcessStreams {
  UniqueFd standardInput;
  UniqueFd standardOutput;
  UniqueFd standardError;
};

struct ConfigureRequest {
  std::string mirnPrefix;
};
struct PingRequest {};
struct CreateProcessRequest {
  std::string instanceId;
  std::string containerName;
  std::vector<std::string> command;
  bool terminal = false;
  ProcessStreams streams;
};
struct StartProcessRequest {
  std::string processId;
};
struct WaitProcessRequest {
  std::string processId;
};
struct ResizeProcessRequest {
  std::string processId;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
struct KillProcessRequest {
  std::string processId;
  std::int32_t signal = 0;
};

using RequestBody = std::variant<ConfigureRequest, PingRequest, CreateProcessRequest, StartProcessRequest,
                                 WaitProcessRequest, ResizeProcessRequest, KillProcessRequest>;

struct Request {
  Json id;  // a number or a string, echoed unchanged
  RequestBody body;
};

struct Refusal {
  Json id;  // null when the message had no usable id
  std::string reason;
};

// Replies, one shape per method; configure answers a bool.
struct PingReply {
  std::optional<std::string> socketPath;
  std::optional<std::string> error;
};
struct CreateProcessReply {
  std::optional<std::string> processId;
  std::optional<std::string> error;
};
// start, resize and kill: no error means success.
struct ErrorReply {
  std::optional<std::string> error;
};
struct WaitProcessReply {
  std::int32_t exitCode = 0;
  std::optional<std::string> error;
};

// A received message as the socket delivered it.
struct ReceivedMessage {
  std::string data;
  std::vector<UniqueFd> fds;
  bool dataTruncated = false;
  // More than the allowed descriptors, or more than one control message.
  bool descriptorsTruncated = false;
};

// Reads one request. Descriptors of a refused request are closed.
std::variant<Request, Refusal> decodeRequest(ReceivedMessage message);

// The bytes of a request, and the descriptors to attach in order; the
// request's streams are only borrowed.
struct EncodedRequest {
  std::string data;
  std::vector<int> fds;
};
EncodedRequest encodeRequest(const Json& id, const RequestBody& body);

// Reply and refusal texts. Texts from elsewhere may hold invalid UTF-8: it is
// replaced, never thrown over.
std::string encodeReply(const Json& id, const Json& result);
std::string encodeRefusal(const Json& id, std::string_view reason);

Json resultJson(bool accepted);
Json resultJson(const PingReply& reply);
Json resultJson(const CreateProcessReply& reply);
Json resultJson(const ErrorReply& reply);
Json resultJson(const WaitProcessReply& reply);

// Reading a result back (the client's side); throws std::runtime_error for a
// result of another shape.
bool configureResult(const Json& result);
PingReply pingResult(const Json& result);
CreateProcessReply createProcessResult(const Json& result);
ErrorReply errorResult(const Json& result);
WaitProcessReply waitProcessResult(const Json& result);

// The control socket's path: `option` when given (made absolute), else the socket in
// $XDG_RUNTIME_DIR when that is an absolute path to a folder that
// isPrivateSocketFolder, else in <base>/mirn-control-<uid>/, the base being
// privateSocketBase of the temporary folder (/run for root when neither
// folder is private; SocketDirectoryError for any other user). The
// launcher and the engine it starts work it out alike. The folder is never named
// mirn-<number>: the engine's clean-up would take the uid for a dead
// engine's process id.
std::filesystem::path controlSocketPath(const std::optional<std::string>& option);

}  // namespace mirn::control
