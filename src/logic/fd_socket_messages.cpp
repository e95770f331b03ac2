/*
 * Maps the socket's request and reply to and from keyed fields. The keys must match between decode
 * and encode, as both ends of the socket rely on them.
 */
#include "logic/fd_socket_messages.h"

namespace mirn {

CreateProcessFDRequest Coding<CreateProcessFDRequest>::decode(const Decoder& d) {
  // Filled by position: swapping the first two strings would still compile.
  return {
      d.decode<std::string>("instanceId"),
      d.decode<std::string>("containerName"),
      d.decode<std::vector<std::string>>("command"),
      d.decode<bool>("terminal"),
  };
}

void Coding<CreateProcessFDRequest>::encode(Encoder& e, const CreateProcessFDRequest& v) {
  e.encode("instanceId", v.instanceId);
  e.encode("containerName", v.containerName);
  e.encode("command", v.command);
  e.encode("terminal", v.terminal);
}

CreateProcessFDResponse Coding<CreateProcessFDResponse>::decode(const Decoder& d) {
  return {d.decodeIfPresent<std::string>("processId"), d.decodeIfPresent<std::string>("error")};
}

void Coding<CreateProcessFDResponse>::encode(Encoder& e, const CreateProcessFDResponse& v) {
  // Makes the reply a mapping even when neither optional field is written.
  e.encodeEmptyMapping();
  e.encodeIfPresent("processId", v.processId);
  e.encodeIfPresent("error", v.error);
}

}  // namespace mirn
