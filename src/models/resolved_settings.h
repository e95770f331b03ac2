// An instance's effective ports, environment variables and memory limits per
// container: the template's settings with the instance's overrides applied,
// and marks that say which override is in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/environment_variable_meta.h"
#include "models/exposed_port.h"
#include "platform/coding.h"

namespace mirn {

struct ResolvedPort {
  std::string containerName;
  std::int64_t containerPort = 0;
  std::optional<std::int64_t> hostPort;
  ExposedPort::TransportProtocol protocol_ = ExposedPort::TransportProtocol::tcp;
  std::optional<std::string> description;
  // The instance's override sets this container's port list.
  bool isOverridden = false;
  // The address in front of the host port ("127.0.0.1:8080:80"): the port
  // is forwarded on that address only. Absent for every other port.
  std::optional<std::string> hostAddress;

  friend bool operator==(const ResolvedPort&, const ResolvedPort&) = default;
};

struct ResolvedEnvironmentVariable {
  std::string containerName;
  std::string name;
  std::string value;
  // Absent for a variable the template does not have.
  std::optional<std::string> templateDefault;
  std::optional<std::string> description;
  std::optional<EnvironmentVariableCategory> category;
  std::optional<EnvironmentVariableFormat> format;
  std::optional<std::string> group;
  bool isOverridden = false;
  bool isCustom = false;
  bool isRemoved = false;

  // "<container>:<name>", neither part escaped.
  std::string id() const;
  // The template gives the variable a non-empty value.
  bool isActiveByDefault() const;
  // Removed wins over overridden and custom; otherwise the template decides.
  bool isActive() const;

  friend bool operator==(const ResolvedEnvironmentVariable&, const ResolvedEnvironmentVariable&) = default;
};

struct ResolvedResourceLimits {
  std::string containerName;
  std::int64_t memoryMB = 0;
  std::int64_t templateDefaultMemoryMB = 0;
  bool isOverridden = false;

  friend bool operator==(const ResolvedResourceLimits&, const ResolvedResourceLimits&) = default;
};

// The keys are the field names; the protocol's key is "protocol_".
template <>
struct Coding<ResolvedPort> {
  static ResolvedPort decode(const Decoder& d);
  static void encode(Encoder& e, const ResolvedPort& port);
};

template <>
struct Coding<ResolvedEnvironmentVariable> {
  static ResolvedEnvironmentVariable decode(const Decoder& d);
  static void encode(Encoder& e, const ResolvedEnvironmentVariable& variable);
};

template <>
struct Coding<ResolvedResourceLimits> {
  static ResolvedResourceLimits decode(const Decoder& d);
  static void encode(Encoder& e, const ResolvedResourceLimits& limits);
};

}  // namespace mirn
