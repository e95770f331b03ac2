/*
 * Holds the interface's one non-virtual operation, a shorter way to create an instance.
 */
#include "models/container_service_protocol.h"

#include <utility>

namespace mirn {

asio::awaitable<AppInstance> ContainerServiceProtocol::createInstance(std::string templateId,
                                                                      std::string templateVersion,
                                                                      std::string instanceId, std::string name,
                                                                      std::string dataPath, VariableValues variables) {
  // The explicit empty map selects the virtual seven-parameter overload; without it this coroutine
  // would call itself endlessly.
  co_return co_await createInstance(std::move(templateId), std::move(templateVersion), std::move(instanceId),
                                    std::move(name), std::move(dataPath), std::move(variables), PortOverrides{});
}

}  // namespace mirn
