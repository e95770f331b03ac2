/*
 * Loads app templates from the catalog and produces the values their variables need. A template
 * read goes through runBlocking, and its result gathers the manifest's fields, the container
 * configs converted from the compose data, the declared variables and the init file contents.
 * Separately, variable values come either from what the caller gave or from random text, which is
 * built by turning random bytes into letters and digits.
 */
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/container_service/container_service.h"
#include "engine/container_service/instance_input_error.h"
#include "logic/compose_to_container_config.h"
#include "platform/time_zone.h"
#include "platform/worker_pool.h"

namespace mirn {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of 62 that fits a byte: bytes from here on would make
// the first characters likelier.
constexpr std::uint8_t kFirstRejectedByte = 248;
constexpr std::int64_t kDefaultSecretLength = 32;

}  // namespace

// The task handed to runBlocking owns its copy of the id but holds a bare pointer to this service,
// so the service must outlive the await.
asio::awaitable<std::optional<ContainerService::LoadedTemplate>> ContainerService::readTemplate(
    std::string templateId, UnreadableTemplate unreadable) const {
  auto load = [this, templateId = std::move(templateId), unreadable] { return loadTemplate(templateId, unreadable); };
  co_return co_await runBlocking(std::move(load));
}

std::optional<ContainerService::LoadedTemplate> ContainerService::loadTemplate(const std::string& templateId,
                                                                               UnreadableTemplate unreadable) const {
  // The file-system handler has to stand before the general one, which would otherwise catch its
  // errors too and turn a rethrow into an absent template.
  try {
    CatalogLoader::AppData data = dependencies_.catalog.loadAppData(templateId);
    std::vector<ContainerConfig> containers = toContainerConfigs(data.compose);
    std::map<std::string, TemplateVariable> variables;
    if (const std::optional<ComposeXMirn> xMirn = data.compose.xMirn(); xMirn && xMirn->variables) {
      variables = *xMirn->variables;
    }
    return LoadedTemplate{.id = data.manifest.id,
                          .version = std::move(data.version),
                          .name = data.manifest.name,
                          .containers = std::move(containers),
                          .webPort = data.manifest.webPort,
                          .webScheme = data.manifest.webScheme,
                          .webPath = data.manifest.webPath,
                          .variables = std::move(variables),
                          .initFileContents = std::move(data.initFileContents)};
  } catch (const std::filesystem::filesystem_error& error) {
    // The catalog's reading error names the file and the reason.
    if (unreadable == UnreadableTemplate::fails && error.code() != std::errc::no_such_file_or_directory) throw;
    // With UnreadableTemplate::fails, only a path that does not exist gets here; otherwise every
    // file-system error does.
    return std::nullopt;
  } catch (const std::exception&) {
    // Callers cannot tell these causes apart; each turns absence into its own error.
    return std::nullopt;
  }
}

std::map<std::string, std::string> ContainerService::builtInVariables() {
  return {{"TIMEZONE", hostTimeZoneIdentifier()},
          {"UID", std::to_string(::getuid())},
          {"GID", std::to_string(::getgid())}};
}

void ContainerService::systemRandomBytes(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  // getrandom may fill less than was asked or be interrupted by a signal, so the loop goes on from
  // the first unfilled byte until the span is full.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Each round asks for as many bytes as characters are missing, 64 at most, and drops those of 248
// and above, so the text never overshoots and a later round makes up the shortfall. For length
// 100, the first round draws 64; if two are dropped, the next draws 38. Byte 247 gives index 61,
// the last character. Length 0 returns an empty string without drawing.
std::string ContainerService::randomAlphanumericString(std::size_t length, const RandomBytes& randomBytes) {
  std::string text;
  text.reserve(length);
  std::array<std::uint8_t, 64> bytes{};
  while (text.size() < length) {
    const std::size_t wanted = std::min(bytes.size(), length - text.size());
    randomBytes(std::span(bytes.data(), wanted));
    for (std::size_t i = 0; i < wanted; ++i) {
      if (bytes[i] < kFirstRejectedByte) text.push_back(kAlphabet[bytes[i] % kAlphabet.size()]);
    }
  }
  return text;
}

std::map<std::string, std::string> ContainerService::generateVariableValues(
    const std::map<std::string, TemplateVariable>& variables, const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> values;
  for (const auto& [name, variable] : variables) {
    if (!variable.source) continue;
    switch (*variable.source) {
      case VariableSource::userProvided:
        // A variable the caller gave no value for is left out of the result, not set to empty and
        // not reported.
        if (const auto value = given.find(name); value != given.end()) values.emplace(name, value->second);
        break;
      case VariableSource::generatedSecret: {
        const std::int64_t length = variable.length.value_or(kDefaultSecretLength);
        // Checked before the cast to an unsigned size, where a negative length would become a huge
        // one. Zero passes and gives an empty value.
        if (length < 0 || length > kMaxGeneratedLength) throw InstanceInputError::invalidSecretLength(name, length);
        values.emplace(name, randomAlphanumericString(static_cast<std::size_t>(length)));
        break;
      }
    }
  }
  return values;
}

}  // namespace mirn
