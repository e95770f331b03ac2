/*
 * Builds the error for an absent engine socket, keeping the path both in the message and on its
 * own.
 */
#include "logic/engine_client_error.h"

namespace mirn {

EngineClientError::EngineClientError(const std::string& path)
    : std::runtime_error("Engine socket not available at " + path), path_(path) {}

EngineClientError EngineClientError::socketNotAvailable(const std::string& path) { return EngineClientError(path); }

}  // namespace mirn
