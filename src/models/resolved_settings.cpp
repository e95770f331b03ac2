/*
 * Decides whether an environment variable is in force and converts resolved ports, variables and
 * memory limits to and from their coded form. Each decoder fills a default-constructed value key
 * by key, and its encoder writes the same keys. Optional fields may be missing, while the names,
 * amounts and marks are required. The marks are taken from the data as they stand, not worked out
 * again from the values next to them.
 */
#include "models/resolved_settings.h"

namespace mirn {

// "web" and "PORT" give "web:PORT". Since nothing is escaped, container "a:b" with name "c" and
// container "a" with name "b:c" both give "a:b:c", so the id cannot be split back reliably.
std::string ResolvedEnvironmentVariable::id() const { return containerName + ":" + name; }

// An absent default and an empty one count the same here, though the field itself keeps them
// apart.
bool ResolvedEnvironmentVariable::isActiveByDefault() const { return templateDefault && !templateDefault->empty(); }

bool ResolvedEnvironmentVariable::isActive() const {
  // This check must stay first: a custom or overridden variable that is also marked removed would
  // otherwise count as active.
  if (isRemoved) return false;
  // `value` is not consulted, so an override to an empty text still counts as active.
  if (isOverridden || isCustom) return true;
  return isActiveByDefault();
}

ResolvedPort Coding<ResolvedPort>::decode(const Decoder& d) {
  ResolvedPort port;
  port.containerName = d.decode<std::string>("containerName");
  port.containerPort = d.decode<std::int64_t>("containerPort");
  port.hostPort = d.decodeIfPresent<std::int64_t>("hostPort");
  // Required here, unlike in a port conflict: the struct's tcp default does not stand in for a
  // missing key.
  port.protocol_ = d.decode<ExposedPort::TransportProtocol>("protocol_");
  port.description = d.decodeIfPresent<std::string>("description");
  port.isOverridden = d.decode<bool>("isOverridden");
  port.hostAddress = d.decodeIfPresent<std::string>("hostAddress");
  return port;
}

void Coding<ResolvedPort>::encode(Encoder& e, const ResolvedPort& port) {
  e.encode("containerName", port.containerName);
  e.encode("containerPort", port.containerPort);
  e.encodeIfPresent("hostPort", port.hostPort);
  e.encode("protocol_", port.protocol_);
  e.encodeIfPresent("description", port.description);
  e.encode("isOverridden", port.isOverridden);
  e.encodeIfPresent("hostAddress", port.hostAddress);
}

ResolvedEnvironmentVariable Coding<ResolvedEnvironmentVariable>::decode(const Decoder& d) {
  ResolvedEnvironmentVariable variable;
  variable.containerName = d.decode<std::string>("containerName");
  variable.name = d.decode<std::string>("name");
  variable.value = d.decode<std::string>("value");
  variable.templateDefault = d.decodeIfPresent<std::string>("templateDefault");
  variable.description = d.decodeIfPresent<std::string>("description");
  variable.category = d.decodeIfPresent<EnvironmentVariableCategory>("category");
  variable.format = d.decodeIfPresent<EnvironmentVariableFormat>("format");
  variable.group = d.decodeIfPresent<std::string>("group");
  // The three marks are required, so the struct's false defaults do not cover a missing one.
  variable.isOverridden = d.decode<bool>("isOverridden");
  variable.isCustom = d.decode<bool>("isCustom");
  variable.isRemoved = d.decode<bool>("isRemoved");
  return variable;
}

void Coding<ResolvedEnvironmentVariable>::encode(Encoder& e, const ResolvedEnvironmentVariable& variable) {
  e.encode("containerName", variable.containerName);
  e.encode("name", variable.name);
  e.encode("value", variable.value);
  e.encodeIfPresent("templateDefault", variable.templateDefault);
  e.encodeIfPresent("description", variable.description);
  e.encodeIfPresent("category", variable.category);
  e.encodeIfPresent("format", variable.format);
  e.encodeIfPresent("group", variable.group);
  e.encode("isOverridden", variable.isOverridden);
  e.encode("isCustom", variable.isCustom);
  e.encode("isRemoved", variable.isRemoved);
}

ResolvedResourceLimits Coding<ResolvedResourceLimits>::decode(const Decoder& d) {
  ResolvedResourceLimits limits;
  limits.containerName = d.decode<std::string>("containerName");
  limits.memoryMB = d.decode<std::int64_t>("memoryMB");
  limits.templateDefaultMemoryMB = d.decode<std::int64_t>("templateDefaultMemoryMB");
  // Read independently of the two amounts: an override equal to the template's default can still
  // be marked as overridden.
  limits.isOverridden = d.decode<bool>("isOverridden");
  return limits;
}

void Coding<ResolvedResourceLimits>::encode(Encoder& e, const ResolvedResourceLimits& limits) {
  e.encode("containerName", limits.containerName);
  e.encode("memoryMB", limits.memoryMB);
  e.encode("templateDefaultMemoryMB", limits.templateDefaultMemoryMB);
  e.encode("isOverridden", limits.isOverridden);
}

}  // namespace mirn
