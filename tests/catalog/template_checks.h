// Checks that every template of a catalog must pass to install and start:
// the engine reads the files without complaint, and what the files say fits
// together (ports, checks, init files, variables, notices). Used for the
// catalog shipped with the engine and for the demo's catalog.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_loader.h"

namespace mirn::testing {

// What a template says about its containers, read through the conversion into
// container configurations, in a form tables of expected values can spell.
struct TemplateSummary {
  std::string category;
  std::optional<std::int64_t> webPort;
  // Service name -> "<canonical image>:<tag>".
  std::map<std::string, std::string> images;
  // Service name -> "<host port>:<container port>", or the container port alone.
  std::map<std::string, std::vector<std::string>> ports;
  std::map<std::string, std::vector<std::string>> dependsOn;
  // Service name -> "http <path>", or "command" and the arguments, space-separated.
  std::map<std::string, std::vector<std::string>> checks;
  std::map<std::string, std::int64_t> memoryMB;
  // Variable name -> its source.
  std::map<std::string, std::string> variables;
  // Notice ids in document order per service, services in name order.
  std::vector<std::string> notices;
};

TemplateSummary summarize(const CatalogLoader::AppData& data);

// A test failure for each field that differs.
void expectSummary(const TemplateSummary& actual, const TemplateSummary& expected);

// Adds a test failure, naming the template, for each fault found in the
// template `id`.
void checkTemplate(const CatalogLoader& loader, const std::string& id);

// Every host port the catalog's templates write, with the templates that
// write it.
std::map<std::int64_t, std::vector<std::string>> hostPortsByTemplate(const std::vector<CatalogLoader>& catalogs);

}  // namespace mirn::testing
