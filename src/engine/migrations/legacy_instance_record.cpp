/*
 * Reads an old instance record and combines it with the optional settings tree into one override
 * document. The settings are read leniently: an entry of the wrong shape is left out and the rest
 * is still converted. Parts that end up with nothing to say stay unset rather than empty, with the
 * environment as the exception.
 */
#include "engine/migrations/legacy_instance_record.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/decimal_integer.h"

namespace mirn {
namespace {

// Supplied by the engine itself at every start.
bool isBuiltInVariable(const std::string& name) { return name == "TIMEZONE" || name == "UID" || name == "GID"; }

// An integer written as one: a plain decimal scalar.
std::optional<std::int64_t> integerValue(const yaml::Node* node) {
  // A quoted "8080" or a tagged value is text here and gives no number. Null is accepted so that
  // the result of `find` can be passed straight in.
  if (node == nullptr || !node->isScalar() || node->style() != yaml::ScalarStyle::plain || !node->tag().empty()) {
    return std::nullopt;
  }
  return parseDecimalInteger(node->text());
}

// Null both for a missing key and for a value that is not a mapping, so callers treat the two
// alike.
const yaml::Node* mappingAt(const yaml::Node& parent, std::string_view key) {
  const yaml::Node* child = parent.find(key);
  return child != nullptr && child->isMapping() ? child : nullptr;
}

std::vector<std::string> nonEmptyPieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator `end` becomes the text's size, which yields the last piece and
    // then ends the loop. For "53//udp" the pieces are "53" (0 to 2) and "udp" (4 to 7); the empty
    // one at 3 is dropped.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// "host:container", with "/udp" for a UDP port so its transport is kept.
std::optional<PortSpec> portSpec(const std::string& key, const yaml::Node& entry) {
  // The key names the container's side and the entry the host's: key "53/udp" with hostPort 5353
  // gives "5353:53/udp", while "80/tcp" and "80" both go without a suffix. An entry lacking either
  // number is skipped by the caller.
  if (!entry.isMapping()) return std::nullopt;
  const std::optional<std::int64_t> hostPort = integerValue(entry.find("hostPort"));
  const std::vector<std::string> pieces = nonEmptyPieces(key, '/');
  if (!hostPort || pieces.empty()) return std::nullopt;
  const std::optional<std::int64_t> containerPort = parseDecimalInteger(pieces.front());
  if (!containerPort) return std::nullopt;
  const bool udp = pieces.size() > 1 && pieces[1] == "udp";
  return PortSpec(std::to_string(*hostPort) + ":" + std::to_string(*containerPort) + (udp ? "/udp" : ""));
}

std::optional<ComposeService> legacyService(const yaml::Node& container) {
  std::optional<std::vector<PortSpec>> ports;
  if (const yaml::Node* exposed = mappingAt(container, "exposedPorts")) {
    std::vector<PortSpec> specs;
    for (const auto& entry : exposed->entries()) {
      if (auto spec = portSpec(entry.key, entry.value)) specs.push_back(std::move(*spec));
    }
    if (!specs.empty()) ports = std::move(specs);
  }
  std::optional<std::map<std::string, std::string>> environment;
  if (const yaml::Node* variables = mappingAt(container, "environmentVariables")) {
    // Set as soon as the mapping exists, so even an empty one gives the container a service with
    // an empty environment; ports, in contrast, stay unset when no entry was usable.
    environment.emplace();
    for (const auto& entry : variables->entries()) {
      // Values as written; a null value is an empty text.
      if (entry.value.isScalar()) (*environment)[entry.key] = yaml::isNull(entry.value) ? "" : entry.value.text();
    }
  }
  std::optional<ComposeDeploy> deploy;
  if (const yaml::Node* resources = mappingAt(container, "resources")) {
    // A memoryMB of 512 becomes the limit "512M"; the CPU limit stays unset.
    if (const auto megabytes = integerValue(resources->find("memoryMB"))) {
      deploy = ComposeDeploy{.resources = ComposeResources{
                                 .limits = ComposeResourceLimits{.cpus = std::nullopt,
                                                                 .memory = std::to_string(*megabytes) + "M"}}};
    }
  }
  // A container with none of the three gets no service, and so no entry in the override document.
  if (!ports && !environment && !deploy) return std::nullopt;
  ComposeService service;
  service.setPorts(std::move(ports));
  service.setEnvironment(std::move(environment));
  service.setDeploy(std::move(deploy));
  return service;
}

}  // namespace

LegacyPersistedInstance Coding<LegacyPersistedInstance>::decode(const Decoder& d) {
  auto variables = d.decodeIfPresent<std::map<std::string, std::string>>("variables");
  // The older key is consulted only when "variables" is absent; the two are never merged. With
  // neither present the map is empty. Encoding writes "variables" alone, so a record read under
  // the old key is written under the new one.
  if (!variables) variables = d.decodeIfPresent<std::map<std::string, std::string>>("substitutions");
  return LegacyPersistedInstance{.instance = d.decode<AppInstance>("instance"),
                                 .variables = variables.value_or(std::map<std::string, std::string>{})};
}

void Coding<LegacyPersistedInstance>::encode(Encoder& e, const LegacyPersistedInstance& v) {
  e.encode("instance", v.instance);
  e.encode("variables", v.variables);
}

MirnCompose legacyOverrideDocument(const LegacyPersistedInstance& record, const yaml::Node* settings) {
  const AppInstance& instance = record.instance;
  MirnCompose::XMirn xMirn{.instance = InstanceMetadata{.id = instance.id,
                                                        .name = instance.name,
                                                        .templateId = instance.templateId,
                                                        .templateVersion = instance.templateVersion,
                                                        .createdAt = instance.createdAt,
                                                        .autoStart = instance.autoStart,
                                                        .dismissedNoticeIds = instance.dismissedNoticeIds},
                           .variables = std::nullopt};
  std::map<std::string, TemplateVariable> variables;
  for (const auto& [name, value] : record.variables) {
    // Dropped so that an old stored value is not carried along as an override of what the engine
    // supplies.
    if (!isBuiltInVariable(name)) variables[name] = TemplateVariable{.value = value};
  }
  // A record that held only built-in variables, say UID and GID, leaves the field unset.
  if (!variables.empty()) xMirn.variables = std::move(variables);

  std::map<std::string, ComposeService> services;
  // Null settings, or settings without a "containers" mapping, still give a document: one with the
  // metadata and variables but no services.
  if (const yaml::Node* containers = settings != nullptr ? mappingAt(*settings, "containers") : nullptr) {
    for (const auto& entry : containers->entries()) {
      if (!entry.value.isMapping()) continue;
      if (auto service = legacyService(entry.value)) services.emplace(entry.key, std::move(*service));
    }
  }
  return MirnCompose(std::move(services), std::move(xMirn));
}

}  // namespace mirn
