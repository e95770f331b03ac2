// A named suite of user defaults shared by every program of the user: one
// JSON object in `configDirectory()/<suite name>.json`. Every read opens the
// file afresh, so a value set by one program is seen by the next read of
// another; every change replaces the whole file atomically. Two programs that
// change the suite at once may each write what they read: the later write wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_coding.h"

namespace mirn {

class DefaultsStore {
 public:
  explicit DefaultsStore(std::string suiteName);

  std::filesystem::path path() const;

  // The value under `key`; nothing when the file is missing, is not a JSON
  // object, or has no such key. Throws NotRegularFileError when the file is
  // there but is no regular file (it is never read), and a filesystem_error
  // when it holds more than 1 MiB; changes fail alike.
  std::optional<Json> value(std::string_view key) const;
  // Store `value` under `key`, keeping the other keys. A file that is not a
  // JSON object is replaced. Creates the folder when needed; throws
  // std::system_error when the file cannot be written.
  void setValue(std::string_view key, Json value) const;
  // Removes `key`; nothing is written when it is not there.
  void removeValue(std::string_view key) const;

 private:
  Json readObject() const;
  void writeObject(const Json& object) const;

  std::string suiteName_;
};

}  // namespace mirn
