/*
 * Stores settings as one JSON object per suite and keeps nothing in memory but the suite's name.
 * Reads parse the whole file; changes read it, alter the object and write it all back, with no
 * lock held between the two steps.
 */
#include "platform/defaults_store.h"

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/folders.h"

namespace mirn {

namespace {

// A few settings such as the registry mirrors.
constexpr std::size_t kMaxSuiteBytes = 1024 * 1024;

}  // namespace

DefaultsStore::DefaultsStore(std::string suiteName) : suiteName_(std::move(suiteName)) {}

std::filesystem::path DefaultsStore::path() const { return configDirectory() / (suiteName_ + ".json"); }

Json DefaultsStore::readObject() const {
  std::string text;
  try {
    text = readFileContents(path(), kMaxSuiteBytes);
  } catch (const NotRegularFileError&) {
    // This type derives from filesystem_error, so its handler must come first or the next one
    // would take it for missing settings.
    throw;
  } catch (const std::filesystem::filesystem_error& error) {
    // Passed on so that `setValue` can't take an oversized file for an empty one and replace it.
    if (error.code() == std::errc::file_too_large) throw;
    return Json::object();  // missing or unreadable: no settings
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // becomes an empty one.
  Json object = Json::parse(text, nullptr, false);
  return object.is_object() ? object : Json::object();
}

void DefaultsStore::writeObject(const Json& object) const {
  const std::filesystem::path file = path();
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, writeJson(object, {.pretty = true, .sortedKeys = false}), 0600);
}

std::optional<Json> DefaultsStore::value(std::string_view key) const {
  const Json object = readObject();
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return *found;
}

void DefaultsStore::setValue(std::string_view key, Json value) const {
  Json object = readObject();
  object[std::string(key)] = std::move(value);
  writeObject(object);
}

void DefaultsStore::removeValue(std::string_view key) const {
  Json object = readObject();
  if (object.erase(std::string(key)) == 0) return;
  writeObject(object);
}

}  // namespace mirn
