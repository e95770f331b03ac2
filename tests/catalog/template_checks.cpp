/*
 * Checks catalog templates on behalf of gtest suites. checkTemplate loads one template, converts
 * its compose data to container configs once and hands these to the container and variable checks,
 * after the manifest has been checked on its own. summarize reduces the same loaded data to a
 * TemplateSummary, which expectSummary compares with a hand-written one, and hostPortsByTemplate
 * looks across whole catalogs. Mismatches are reported as gtest failures, nearly all of them
 * non-fatal, so one run can show several.
 */
#include "catalog/template_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <variant>

#include "engine/variable_substitution.h"
#include "logic/compose_to_container_config.h"
#include "models/app_notice.h"
#include "models/resolved_settings.h"

namespace mirn::testing {
namespace {

// Gives the text that the expected summaries spell out: "http /health" for a path, or "command"
// and the arguments joined by spaces. A missing path or command leaves just the prefix instead of
// throwing.
std::string checkText(const HealthCheckConfig& check) {
  if (check.type == HealthCheckType::http) return "http " + check.path.value_or("");
  std::string text = "command";
  for (const auto& argument : check.command.value_or(std::vector<std::string>{})) text += " " + argument;
  return text;
}

// Gives "8082:80" for a published port and plain "80" for one without a host port.
std::string portText(const ExposedPort& port) {
  const std::string container = std::to_string(port.containerPort);
  return port.hostPort ? std::to_string(*port.hostPort) + ":" + container : container;
}

// Whether `path` is `target` or lies below it.
bool covers(const std::string& target, const std::string& path) {
  // The slash is dropped here and added back for the prefix test, so that "/data" and "/data/"
  // both cover "/data/x" but not "/database". A target of "/" becomes empty and then covers every
  // absolute path.
  std::string base = target;
  if (base.ends_with('/')) base.pop_back();
  return path == base || path.starts_with(base + "/");
}

// The engine puts a dependency's address only into "://name:", "://name/",
// "@name:", "@name/" and a value that is the name alone; "name:port" stays as
// written and reaches nothing.
bool namesDependencyUnrewritten(const std::string& value, const std::string& name) {
  if (value == name) return false;
  for (std::size_t at = value.find(name + ":"); at != std::string::npos; at = value.find(name + ":", at + 1)) {
    const std::string before = value.substr(0, at);
    if (!before.ends_with("://") && !before.ends_with("@")) return true;
  }
  return false;
}

// The environment of every container with each value expanded against
// `variables`; a value that cannot be expanded fails the test.
std::vector<ResolvedEnvironmentVariable> expandedEnvironment(const std::vector<ContainerConfig>& configs,
                                                             const std::map<std::string, std::string>& variables) {
  std::vector<ResolvedEnvironmentVariable> environment;
  for (const auto& config : configs) {
    for (const auto& [name, value] : config.environmentVariables) {
      ResolvedEnvironmentVariable resolved{};
      resolved.containerName = config.name;
      resolved.name = name;
      try {
        resolved.value = substituteVariables(value, variables);
      } catch (const VariableSubstitutionError& error) {
        ADD_FAILURE() << config.name << ": " << name << " needs " << error.variable() << " (" << error.reason() << ")";
      }
      // Added even after a failed expansion, as ADD_FAILURE does not leave the function; the
      // remaining values are still tried and reported.
      environment.push_back(std::move(resolved));
    }
  }
  return environment;
}

// Tries each value against an empty map; the first that throws settles the answer, and containers
// without any values give true. checkVariablesAndNotices derives from this whether a template must
// have a validate.yaml.
bool expandsWithoutValues(const std::vector<ContainerConfig>& configs) {
  for (const auto& config : configs) {
    for (const auto& [name, value] : config.environmentVariables) {
      try {
        substituteVariables(value, {});
      } catch (const VariableSubstitutionError&) {
        return false;
      }
    }
  }
  return true;
}

void checkManifest(const CatalogLoader& loader, const std::string& id, const AppManifest& manifest) {
  EXPECT_EQ(manifest.id, id) << "the folder name is the id";
  EXPECT_FALSE(manifest.name.empty());
  EXPECT_FALSE(manifest.tagline.empty());
  EXPECT_FALSE(manifest.description.empty());
  EXPECT_FALSE(manifest.links.empty());
  const auto icon = loader.loadIconData(id);
  // ASSERT rather than EXPECT, because the lines below dereference the icon. It leaves only this
  // function, so checkTemplate goes on with the other checks.
  ASSERT_TRUE(icon) << "no icon";
  EXPECT_EQ(icon->mimeType, "image/svg+xml");
  // The data must open with the tag itself; an XML declaration or a blank before it fails.
  EXPECT_TRUE(icon->data.starts_with("<svg "));
}

void checkContainers(const CatalogLoader::AppData& data, const std::vector<ContainerConfig>& configs) {
  // Collected before the main loop, since a container may depend on one that comes later in the
  // list.
  std::set<std::string> names;
  for (const auto& config : configs) names.insert(config.name);

  for (const auto& config : configs) {
    SCOPED_TRACE(config.name);
    EXPECT_NE(config.tag, "latest") << "images are pinned";
    for (const auto& dependency : config.dependsOn) EXPECT_TRUE(names.contains(dependency)) << dependency;
    EXPECT_FALSE(config.healthChecks.empty()) << "dependants and the start wait for checks";
    for (const auto& check : config.healthChecks) {
      // HTTP checks go to the first exposed port of the container.
      if (check.type == HealthCheckType::http) {
        EXPECT_FALSE(config.exposedPorts.empty()) << check.description;
      } else {
        // The command is tested for presence first, which keeps the dereference from touching an
        // empty optional.
        EXPECT_TRUE(check.command && !check.command->empty()) << check.description;
      }
    }
    for (const auto& initFile : config.initFiles) {
      EXPECT_TRUE(data.initFileContents.contains(initFile.source)) << initFile.source;
      const bool inVolume = std::any_of(config.volumes.begin(), config.volumes.end(), [&](const VolumeMount& volume) {
        return covers(volume.containerPath, initFile.containerPath);
      });
      EXPECT_TRUE(inVolume) << initFile.containerPath << " lies in no volume, so it is never written";
    }
    for (const auto& [name, meta] : config.environmentVariableMeta) {
      EXPECT_TRUE(config.environmentVariables.contains(name)) << "described but not set: " << name;
    }
    for (const auto& [name, value] : config.environmentVariables) {
      for (const auto& dependency : config.dependsOn) {
        EXPECT_FALSE(namesDependencyUnrewritten(value, dependency)) << name << "=" << value;
      }
    }
  }
  if (data.manifest.webPort) {
    // One container must expose the web port and publish it: with web port 80, "8082:80" passes,
    // but a bare "80" does not.
    const bool published = std::any_of(configs.begin(), configs.end(), [&](const ContainerConfig& config) {
      return std::any_of(config.exposedPorts.begin(), config.exposedPorts.end(), [&](const ExposedPort& port) {
        return port.containerPort == *data.manifest.webPort && port.hostPort;
      });
    });
    EXPECT_TRUE(published) << "the web port " << *data.manifest.webPort << " has no host port";
  }
}

// Variables and notices: the values of validate.yaml stand in for what an
// install gives the variables.
void checkVariablesAndNotices(const CatalogLoader& loader, const std::string& id, const CatalogLoader::AppData& data,
                              const std::vector<ContainerConfig>& configs) {
  const auto validation = loader.loadValidateConfig(id);
  // An absent file becomes an empty map for the expansion, while `validation` itself is kept to
  // tell an absent file from an empty one further down.
  const auto variables = validation.value_or(std::map<std::string, std::string>{});
  const auto declared = data.compose.variables();
  for (const auto& [name, value] : variables) EXPECT_TRUE(declared.contains(name)) << "validate.yaml sets " << name;
  for (const auto& [name, variable] : declared) {
    EXPECT_TRUE(variable.source) << name << " gets no value at install";
    // Only environment values count as use; a variable named elsewhere in the compose file alone
    // fails.
    const bool used = std::any_of(configs.begin(), configs.end(), [&](const ContainerConfig& config) {
      return std::any_of(config.environmentVariables.begin(), config.environmentVariables.end(), [&](const auto& entry) {
        return entry.second.find("${" + name) != std::string::npos;
      });
    });
    EXPECT_TRUE(used) << name << " is declared but no environment value names it";
  }
  // validate.yaml is there exactly when a value cannot do without a variable.
  EXPECT_EQ(validation.has_value(), !expandsWithoutValues(configs));

  const auto environment = expandedEnvironment(configs, variables);
  for (const auto& notice : data.compose.notices()) {
    SCOPED_TRACE(notice.id);
    for (const auto& element : notice.resolvingSourceFields(environment).elements) {
      if (const auto* field = std::get_if<NoticeElement::Field>(&element.value)) {
        // A dash is what a field shows when its source was not found in the expanded environment.
        EXPECT_NE(field->value, "\u2014") << field->label << " shows no value";
      }
    }
  }
}

}  // namespace

// Works on the converted containers, as the engine would run them, and keys the maps by container
// name. A container gets an entry only where it has something to show, so expected summaries can
// leave the rest out.
TemplateSummary summarize(const CatalogLoader::AppData& data) {
  TemplateSummary summary;
  summary.category = std::string(rawValue(data.manifest.category));
  summary.webPort = data.manifest.webPort;
  for (const auto& config : toContainerConfigs(data.compose)) {
    summary.images[config.name] = config.imageReference();
    for (const auto& port : config.exposedPorts) summary.ports[config.name].push_back(portText(port));
    // Without the test, assigning an empty list would create a key and break the comparison with
    // summaries that omit it.
    if (!config.dependsOn.empty()) summary.dependsOn[config.name] = config.dependsOn;
    for (const auto& check : config.healthChecks) summary.checks[config.name].push_back(checkText(check));
    if (config.resources && config.resources->memoryMB) summary.memoryMB[config.name] = *config.resources->memoryMB;
    // Relies on the converted container keeping its service's name; at() throws otherwise.
    const auto& extensions = data.compose.services().at(config.name).xMirn();
    if (extensions && extensions->notices()) {
      for (const auto& notice : *extensions->notices()) summary.notices.push_back(notice.id);
    }
  }
  for (const auto& [name, variable] : data.compose.variables()) {
    // A variable without a source stays visible as an empty text instead of vanishing from the
    // summary.
    summary.variables[name] = variable.source ? std::string(rawValue(*variable.source)) : "";
  }
  return summary;
}

// A field added to TemplateSummary needs a line here too, or differences in it go unreported.
void expectSummary(const TemplateSummary& actual, const TemplateSummary& expected) {
  EXPECT_EQ(actual.category, expected.category);
  EXPECT_EQ(actual.webPort, expected.webPort);
  EXPECT_EQ(actual.images, expected.images);
  EXPECT_EQ(actual.ports, expected.ports);
  EXPECT_EQ(actual.dependsOn, expected.dependsOn);
  EXPECT_EQ(actual.checks, expected.checks);
  EXPECT_EQ(actual.memoryMB, expected.memoryMB);
  EXPECT_EQ(actual.variables, expected.variables);
  EXPECT_EQ(actual.notices, expected.notices);
}

void checkTemplate(const CatalogLoader& loader, const std::string& id) {
  SCOPED_TRACE("template " + id);
  const CatalogLoader::AppData data = loader.loadAppData(id);
  // Compared as text, so "1.0" fails although it means the same version.
  EXPECT_EQ(data.version, "1.0.0");
  checkManifest(loader, id, data.manifest);
  const std::vector<ContainerConfig> configs = toContainerConfigs(data.compose);
  // An empty list would let the loops over containers pass without checking anything.
  EXPECT_FALSE(configs.empty());
  checkContainers(data, configs);
  checkVariablesAndNotices(loader, id, data, configs);
}

// Adds the template's id once for each published port, so static-site's "8082:80" puts it under
// 8082. More than one id under a port means a clash, and a template that publishes the same port
// twice is listed twice.
std::map<std::int64_t, std::vector<std::string>> hostPortsByTemplate(const std::vector<CatalogLoader>& catalogs) {
  std::map<std::int64_t, std::vector<std::string>> ports;
  for (const auto& loader : catalogs) {
    for (const auto& manifest : loader.loadAllManifests()) {
      for (const auto& config : toContainerConfigs(loader.loadLatestCompose(manifest.id).first)) {
        for (const auto& port : config.exposedPorts) {
          // Ports without a host port are left out, as containers may share a container port
          // freely.
          if (port.hostPort) ports[*port.hostPort].push_back(manifest.id);
        }
      }
    }
  }
  return ports;
}

}  // namespace mirn::testing
