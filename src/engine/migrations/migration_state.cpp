/*
 * Converts the migration state file's text to a MigrationState and back. Decoding checks each
 * level before using it, and a `where` string handed down from the record loop lets an error name
 * the exact record and key.
 */
#include "engine/migrations/migration_state.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

#include "platform/iso8601.h"

namespace mirn {
namespace {

using StateJson = nlohmann::json;

// The result refers into `object`, which must outlive it. The type is checked first because find()
// on a non-object simply returns end(), which would be reported as a missing key.
const StateJson& member(const StateJson& object, const char* key, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " is not an object");
  const auto found = object.find(key);
  if (found == object.end()) throw std::runtime_error(where + " has no key \"" + key + "\"");
  return *found;
}

std::string text(const StateJson& object, const char* key, const std::string& where) {
  const StateJson& value = member(object, key, where);
  if (!value.is_string()) throw std::runtime_error(where + "." + key + " is not a string");
  return value.get<std::string>();
}

// "2025-03-01T09:30:00Z": "d" stands for any ASCII digit.
bool hasWrittenForm(std::string_view value) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths keep value[at] in bounds below. A fraction is turned away here:
  // "2025-03-01T09:30:00.5Z" has 22 characters, the shape 20.
  if (value.size() != shape.size()) return false;
  for (std::size_t at = 0; at < shape.size(); ++at) {
    const bool fits = shape[at] == 'd' ? value[at] >= '0' && value[at] <= '9' : value[at] == shape[at];
    if (!fits) return false;
  }
  return true;
}

// Only the form this file is written in.
Date completedAt(const std::string& value, const std::string& where) {
  // The shape checks digits, not ranges: month 13 passes it and is left to parseIso8601, whose
  // empty result ends in the same error.
  const std::optional<Date> date = hasWrittenForm(value) ? parseIso8601(value) : std::optional<Date>();
  if (!date) throw std::runtime_error(where + ".completedAt is not a date-time like 2025-03-01T09:30:00Z: " + value);
  return *date;
}

}  // namespace

MigrationState decodeMigrationState(std::string_view bytes) {
  StateJson root;
  try {
    root = StateJson::parse(bytes);
  } catch (const StateJson::exception& error) {
    // The library's exceptions do not derive from std::runtime_error, which callers are promised,
    // so they are converted.
    throw std::runtime_error(std::string("not valid JSON: ") + error.what());
  }
  const StateJson& records = member(root, "completedMigrations", "the file");
  if (!records.is_array()) throw std::runtime_error("completedMigrations is not an array");
  MigrationState state;
  for (std::size_t index = 0; index < records.size(); ++index) {
    // A second record without an id is reported as: completedMigrations[1] has no key "id".
    const std::string where = "completedMigrations[" + std::to_string(index) + "]";
    const StateJson& record = records[index];
    state.completedMigrations.push_back(
        MigrationRecord{.id = text(record, "id", where), .completedAt = completedAt(text(record, "completedAt", where), where)});
  }
  return state;
}

std::string encodeMigrationState(const MigrationState& state) {
  // nlohmann::json keeps object keys sorted.
  StateJson records = StateJson::array();
  for (const MigrationRecord& record : state.completedMigrations) {
    // nlohmann::json makes an object of a braced list when each item is a pair starting with a
    // string.
    records.push_back(StateJson{{"id", record.id}, {"completedAt", formatIso8601(record.completedAt)}});
  }
  return StateJson{{"completedMigrations", std::move(records)}}.dump(2) + "\n";
}

}  // namespace mirn
