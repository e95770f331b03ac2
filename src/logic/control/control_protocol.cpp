/*
 * Translates control messages between typed values and JSON text with attached descriptors, and
 * picks the path of the control socket. A request goes through encodeRequest() on the sending side
 * and decodeRequest() on the receiving side, which yields either a typed request or a refusal to
 * send back. Results go out through resultJson() and encodeReply() and are read by the matching
 * result functions. The two directions share member names and the selector table, so a change to
 * one side must be made to the other.
 */
#include "logic/control/control_protocol.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/overloaded.h"
#include "platform/private_directory.h"

namespace mirn::control {

namespace {

// Read in both directions: selector() looks up the text to send and methodForSelector() the method
// received. The text is compared whole, colons included, and a method without an entry here can be
// neither sent nor recognised.
constexpr std::array<std::pair<Method, std::string_view>, 7> kSelectors{{
    {Method::configure, "configureWithMirnPrefix:reply:"},
    {Method::ping, "pingWithReply:"},
    {Method::createProcess, "createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:"},
    {Method::startProcess, "startProcessWithProcessId:reply:"},
    {Method::waitProcess, "waitProcessWithProcessId:reply:"},
    {Method::resizeProcess, "resizeProcessWithProcessId:width:height:reply:"},
    {Method::killProcess, "killProcessWithProcessId:signal:reply:"},
}};

constexpr std::string_view kMalformed = "Malformed message";
constexpr std::string_view kDescriptorsMismatch = "Descriptors do not match fds";

// A parameter that is missing or of the wrong kind refuses the request.
struct InvalidParameter {
  // Becomes the end of the refusal's text in decodeRequest(), as in "Invalid parameter: width".
  std::string name;
};

// The answer refers into `params` and is valid as long as that object is.
const Json& member(const Json& params, const char* name) {
  const auto found = params.find(name);
  if (found == params.end()) throw InvalidParameter{name};
  return *found;
}

std::string textParameter(const Json& params, const char* name) {
  const Json& value = member(params, name);
  if (!value.is_string()) throw InvalidParameter{name};
  return value.get<std::string>();
}

bool boolParameter(const Json& params, const char* name) {
  const Json& value = member(params, name);
  if (!value.is_boolean()) throw InvalidParameter{name};
  return value.get<bool>();
}

// Takes whole numbers within the bounds; 80.0 is a floating-point value in JSON and is refused.
// `highest` must not be negative and `lowest` must not be above zero, because the unsigned branch
// compares with `highest` alone.
std::int64_t integerParameter(const Json& params, const char* name, std::int64_t lowest, std::int64_t highest) {
  const Json& value = member(params, name);
  // The parser stores numbers without a minus sign as unsigned. Comparing before the cast keeps a
  // value above the signed range from turning negative: for a width, 65536 stops here and -1 at
  // the range check further down.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(highest)) throw InvalidParameter{name};
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) throw InvalidParameter{name};
  const auto number = value.get<std::int64_t>();
  if (number < lowest || number > highest) throw InvalidParameter{name};
  return number;
}

// An empty array gives an empty command; one element that is not a text refuses the whole
// parameter.
std::vector<std::string> commandParameter(const Json& params) {
  const Json& value = member(params, "command");
  if (!value.is_array()) throw InvalidParameter{"command"};
  std::vector<std::string> command;
  for (const Json& element : value) {
    if (!element.is_string()) throw InvalidParameter{"command"};
    command.push_back(element.get<std::string>());
  }
  return command;
}

// Hands the received descriptors to the streams that `fds` names, in
// attachment order; nothing when they do not match.
std::optional<ProcessStreams> streamsFor(const Json& message, std::vector<UniqueFd>& fds) {
  const auto names = message.find("fds");
  // Stands in for a missing `fds`, so a message without the list matches when no descriptors came
  // with it. It is a named local because `list` refers to it.
  const Json empty = Json::array();
  const Json& list = names == message.end() ? empty : *names;
  if (!list.is_array() || list.size() != fds.size()) return std::nullopt;
  ProcessStreams streams;
  // With the names "stdin" and "stderr", the first descriptor becomes standardInput, the second
  // standardError, and standardOutput stays unset.
  for (std::size_t index = 0; index < fds.size(); ++index) {
    if (!list[index].is_string()) return std::nullopt;
    const std::string name = list[index].get<std::string>();
    UniqueFd* slot = name == "stdin"    ? &streams.standardInput
                     : name == "stdout" ? &streams.standardOutput
                     : name == "stderr" ? &streams.standardError
                                        : nullptr;
    // An unknown name has no slot and a repeated name finds its slot taken; both count as a
    // mismatch. Descriptors moved before that belong to the local `streams` and go away with it.
    if (!slot || slot->valid()) return std::nullopt;
    *slot = std::move(fds[index]);
  }
  return streams;
}

// Parameters are checked in the order written, so the first bad one is the one named in the
// refusal. Descriptors are not looked at here: decodeRequest() adds the streams of a new process
// afterwards.
RequestBody decodeBody(Method method, const Json& params) {
  switch (method) {
    case Method::configure:
      return ConfigureRequest{textParameter(params, "mirnPrefix")};
    case Method::ping:
      return PingRequest{};
    case Method::createProcess: {
      CreateProcessRequest request;
      request.instanceId = textParameter(params, "instanceId");
      request.containerName = textParameter(params, "containerName");
      request.command = commandParameter(params);
      request.terminal = boolParameter(params, "terminal");
      return request;
    }
    case Method::startProcess:
      return StartProcessRequest{textParameter(params, "processId")};
    case Method::waitProcess:
      return WaitProcessRequest{textParameter(params, "processId")};
    case Method::resizeProcess: {
      ResizeProcessRequest request;
      request.processId = textParameter(params, "processId");
      // The bounds are those of the 16-bit field, so the cast loses nothing.
      request.width = static_cast<std::uint16_t>(integerParameter(params, "width", 0, 65535));
      request.height = static_cast<std::uint16_t>(integerParameter(params, "height", 0, 65535));
      return request;
    }
    case Method::killProcess: {
      KillProcessRequest request;
      request.processId = textParameter(params, "processId");
      request.signal = static_cast<std::int32_t>(integerParameter(
          params, "signal", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
      return request;
    }
  }
  throw std::logic_error("unknown control method");
}

// An absent text is written as null rather than left out, because optionalTextMember() takes null
// as absent but throws when the member is missing.
Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The shape errors here and in the result functions are std::runtime_error, the type ControlClient
// catches to report them as socket errors.
const Json& resultMember(const Json& result, const char* name) {
  if (!result.is_object()) throw std::runtime_error("The control reply's result is not an object");
  const auto found = result.find(name);
  if (found == result.end()) throw std::runtime_error(std::string("The control reply lacks ") + name);
  return *found;
}

std::optional<std::string> optionalTextMember(const Json& result, const char* name) {
  const Json& value = resultMember(result, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::runtime_error(std::string("The control reply's ") + name + " is not a text");
  return value.get<std::string>();
}

// Writes one compact line. Bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw instead.
std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string_view selector(Method method) {
  for (const auto& [candidate, text] : kSelectors) {
    if (candidate == method) return text;
  }
  throw std::logic_error("unknown control method");
}

std::optional<Method> methodForSelector(std::string_view text) {
  for (const auto& [method, candidate] : kSelectors) {
    if (candidate == text) return method;
  }
  return std::nullopt;
}

// Checks run from the outside in. Until a usable id is found, a refusal carries null as its id;
// after that it carries the sender's id, so the sender can match it to its request. The message is
// taken by value so that its descriptors can be moved into the request.
std::variant<Request, Refusal> decodeRequest(ReceivedMessage message) {
  if (message.dataTruncated) return Refusal{nullptr, std::string(kMalformed)};
  // The parser refuses invalid UTF-8 in texts, so every text below is valid.
  const Json parsed = Json::parse(message.data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Refusal{nullptr, std::string(kMalformed)};
  const auto id = parsed.find("id");
  // The id is sent back as it came, so a number or a text of the sender's choice will do.
  if (id == parsed.end() || !(id->is_number() || id->is_string())) return Refusal{nullptr, std::string(kMalformed)};
  const auto methodText = parsed.find("method");
  if (methodText == parsed.end() || !methodText->is_string()) return Refusal{*id, std::string(kMalformed)};
  const std::optional<Method> method = methodForSelector(methodText->get<std::string>());
  if (!method) return Refusal{*id, "Unknown method: " + methodText->get<std::string>()};

  const auto paramsMember = parsed.find("params");
  // Missing params count as an empty object, enough for ping; other methods are then refused for
  // their first parameter.
  const Json& params = paramsMember == parsed.end() ? Json::object() : *paramsMember;
  if (!params.is_object()) return Refusal{*id, "Invalid parameter: params"};

  RequestBody body;
  try {
    body = decodeBody(*method, params);
  } catch (const InvalidParameter& invalid) {
    return Refusal{*id, "Invalid parameter: " + invalid.name};
  }

  // Descriptors are judged after the parameters, so a request wrong in both is refused for its
  // parameter. With some descriptors lost in transit, the names could no longer be paired with the
  // rest.
  if (message.descriptorsTruncated) return Refusal{*id, std::string(kDescriptorsMismatch)};
  // Creating a process is the one method that takes descriptors; any attached to another method
  // refuses the request.
  if (auto* create = std::get_if<CreateProcessRequest>(&body)) {
    std::optional<ProcessStreams> streams = streamsFor(parsed, message.fds);
    if (!streams) return Refusal{*id, std::string(kDescriptorsMismatch)};
    create->streams = std::move(*streams);
  } else if (!message.fds.empty()) {
    return Refusal{*id, std::string(kDescriptorsMismatch)};
  }
  return Request{*id, std::move(body)};
}

// The answer holds plain descriptor numbers that `body` still owns, so `body` must live until the
// message has been sent. Each visitor branch fills `params` and returns the method whose selector
// is sent.
EncodedRequest encodeRequest(const Json& id, const RequestBody& body) {
  Json params = Json::object();
  std::vector<int> fds;
  Json fdNames = Json::array();
  const Method method = std::visit(Overloaded{
                                       [&](const ConfigureRequest& request) {
                                         params["mirnPrefix"] = request.mirnPrefix;
                                         return Method::configure;
                                       },
                                       [&](const PingRequest&) { return Method::ping; },
                                       [&](const CreateProcessRequest& request) {
                                         params["instanceId"] = request.instanceId;
                                         params["containerName"] = request.containerName;
                                         params["command"] = request.command;
                                         params["terminal"] = request.terminal;
                                         const std::pair<const UniqueFd*, const char*> streams[] = {
                                             {&request.streams.standardInput, "stdin"},
                                             {&request.streams.standardOutput, "stdout"},
                                             {&request.streams.standardError, "stderr"},
                                         };
                                         // Unset streams are skipped in both lists at once, which
                                         // keeps name and descriptor at the same index, as
                                         // streamsFor() needs. With just stdout set, the lists
                                         // hold one descriptor and "stdout".
                                         for (const auto& [fd, name] : streams) {
                                           if (!fd->valid()) continue;
                                           fds.push_back(fd->get());
                                           fdNames.push_back(name);
                                         }
                                         return Method::createProcess;
                                       },
                                       [&](const StartProcessRequest& request) {
                                         params["processId"] = request.processId;
                                         return Method::startProcess;
                                       },
                                       [&](const WaitProcessRequest& request) {
                                         params["processId"] = request.processId;
                                         return Method::waitProcess;
                                       },
                                       [&](const ResizeProcessRequest& request) {
                                         params["processId"] = request.processId;
                                         params["width"] = request.width;
                                         params["height"] = request.height;
                                         return Method::resizeProcess;
                                       },
                                       [&](const KillProcessRequest& request) {
                                         params["processId"] = request.processId;
                                         params["signal"] = request.signal;
                                         return Method::killProcess;
                                       },
                                   },
                                   body);
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(selector(method));
  message["params"] = std::move(params);
  // Left out when nothing is attached; the decoder reads a missing list as an empty one.
  if (!fds.empty()) message["fds"] = std::move(fdNames);
  return {dump(message), std::move(fds)};
}

// The member name tells the two kinds of answer apart: ControlClient::receive() looks for `result`
// first and then for `refused`.
std::string encodeReply(const Json& id, const Json& result) {
  Json message = Json::object();
  message["id"] = id;
  message["result"] = result;
  return dump(message);
}

std::string encodeRefusal(const Json& id, std::string_view reason) {
  Json message = Json::object();
  message["id"] = id;
  message["refused"] = std::string(reason);
  return dump(message);
}

// The outer braces hold pairs that start with a text, which the JSON library turns into an object,
// here {"accepted": true} or {"accepted": false}. configureResult() reads it back.
Json resultJson(bool accepted) { return Json{{"accepted", accepted}}; }

Json resultJson(const PingReply& reply) {
  return Json{{"socketPath", optionalText(reply.socketPath)}, {"error", optionalText(reply.error)}};
}

Json resultJson(const CreateProcessReply& reply) {
  return Json{{"processId", optionalText(reply.processId)}, {"error", optionalText(reply.error)}};
}

Json resultJson(const ErrorReply& reply) { return Json{{"error", optionalText(reply.error)}}; }

Json resultJson(const WaitProcessReply& reply) {
  return Json{{"exitCode", reply.exitCode}, {"error", optionalText(reply.error)}};
}

bool configureResult(const Json& result) {
  const Json& accepted = resultMember(result, "accepted");
  if (!accepted.is_boolean()) throw std::runtime_error("The control reply's accepted is not a bool");
  return accepted.get<bool>();
}

// Both members must be present, though either may be null. They are read in this order, so an
// empty object is reported as lacking socketPath.
PingReply pingResult(const Json& result) {
  return {optionalTextMember(result, "socketPath"), optionalTextMember(result, "error")};
}

CreateProcessReply createProcessResult(const Json& result) {
  return {optionalTextMember(result, "processId"), optionalTextMember(result, "error")};
}

// Serves the calls that start, resize and kill a process; an absent text means the reply carried a
// null error.
ErrorReply errorResult(const Json& result) { return {optionalTextMember(result, "error")}; }

// The exit code must be an integer even when an error is told; null is refused here, unlike for
// the texts.
WaitProcessReply waitProcessResult(const Json& result) {
  const Json& exitCode = resultMember(result, "exitCode");
  if (!exitCode.is_number_integer()) throw std::runtime_error("The control reply's exitCode is not an integer");
  return {exitCode.get<std::int32_t>(), optionalTextMember(result, "error")};
}

// The first that applies wins: the given option, the user's runtime folder, then a folder under
// the temporary directory. Launcher and engine must come to the same answer, so both need the same
// option and environment.
std::filesystem::path controlSocketPath(const std::optional<std::string>& option) {
  // Absolute, so that the launcher and the engine it starts in "/" mean the
  // same socket.
  if (option) return std::filesystem::absolute(*option);
  // The tests run left to right, so an unset variable is never read. An empty or relative value,
  // or a folder that fails the privacy check, leads to the fallback below.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && runtime[0] == '/' && isPrivateSocketFolder(runtime, ::geteuid())) {
    return std::filesystem::path(runtime) / kSocketName;
  }
  // The user id in the folder name keeps users who share a temporary directory apart: user 501
  // gets "mirn-control-501".
  return privateSocketBase(std::filesystem::temp_directory_path(), ::geteuid()) /
         ("mirn-control-" + std::to_string(::getuid())) / kSocketName;
}

}  // namespace mirn::control
