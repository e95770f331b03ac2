// Usage-analytics event values for a client that reports usage. Neither the
// engine nor the command-line tool creates or sends them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/json_coding.h"

namespace mirn {

// One parameter value: a text, an integer, a double or a boolean.
struct AnalyticsValue {
  // The alternative held decides the JSON kind. A default-constructed value holds an empty text,
  // as the string comes first.
  std::variant<std::string, std::int64_t, double, bool> value;

  // The held value as a JSON value of its own kind.
  Json jsonValue() const;

  // Values of different kinds are never equal: the integer 1 differs from the double 1.0.
  friend bool operator==(const AnalyticsValue&, const AnalyticsValue&) = default;
};

// Where an error arose. Each field may be absent on its own, and absent is not the same as empty:
// parameters() leaves out the first and sends the second.
struct ErrorContext {
  std::optional<std::string> screen;
  std::optional<std::string> action;
  std::optional<std::string> templateId;
  std::optional<std::string> instanceId;

  friend bool operator==(const ErrorContext&, const ErrorContext&) = default;
};

// What an ErrorOccurred event carries. The message is kept whole here and is cut only when
// parameters() builds its map.
struct AnalyticsError {
  std::string type;
  std::string message;
  ErrorContext context;

  friend bool operator==(const AnalyticsError&, const AnalyticsError&) = default;
};

// One event, held as the alternative that describes it. A new kind needs a struct here, a place in
// the variant below and a handler in both name() and parameters().
struct AnalyticsEvent {
  struct AppTerminated {
    std::int64_t runningInstanceCount = 0;
    // Each struct needs its own equality: std::variant compares through it, and without it the
    // equality of AnalyticsEvent would be deleted.
    friend bool operator==(const AppTerminated&, const AppTerminated&) = default;
  };
  struct TemplateViewed {
    std::string templateId;
    std::string templateName;
    friend bool operator==(const TemplateViewed&, const TemplateViewed&) = default;
  };
  struct SearchPerformed {
    // Reported as it stands, without a length limit.
    std::string query;
    friend bool operator==(const SearchPerformed&, const SearchPerformed&) = default;
  };
  struct InstallStarted {
    std::string templateId;
    std::string templateName;
    friend bool operator==(const InstallStarted&, const InstallStarted&) = default;
  };
  struct InstallCompleted {
    std::string templateId;
    std::string templateName;
    // Reported as a double, so fractions of a second are kept.
    double durationSeconds = 0;
    friend bool operator==(const InstallCompleted&, const InstallCompleted&) = default;
  };
  struct InstallFailed {
    std::string templateId;
    std::string templateName;
    // The full text; the limit for error texts applies on output, so two events whose errors
    // differ only beyond it are unequal yet report the same parameters.
    std::string error;
    friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
  };
  struct InstanceStarted {
    std::string instanceId;
    std::string templateId;
    friend bool operator==(const InstanceStarted&, const InstanceStarted&) = default;
  };
  struct InstanceStopped {
    std::string instanceId;
    std::string templateId;
    friend bool operator==(const InstanceStopped&, const InstanceStopped&) = default;
  };
  struct InstanceRemoved {
    std::string instanceId;
    std::string templateId;
    // Reported as a boolean under "data_removed", also when false.
    bool dataRemoved = false;
    friend bool operator==(const InstanceRemoved&, const InstanceRemoved&) = default;
  };
  struct WebUIOpened {
    std::string instanceId;
    std::string templateId;
    friend bool operator==(const WebUIOpened&, const WebUIOpened&) = default;
  };
  struct DataPathOpened {
    std::string instanceId;
    std::string templateId;
    friend bool operator==(const DataPathOpened&, const DataPathOpened&) = default;
  };
  struct LogsViewed {
    std::string instanceId;
    std::string templateId;
    friend bool operator==(const LogsViewed&, const LogsViewed&) = default;
  };
  struct AutoRestartAttempted {
    std::int64_t count = 0;
    friend bool operator==(const AutoRestartAttempted&, const AutoRestartAttempted&) = default;
  };
  // The two counts stand by themselves; nothing here checks their sum against the count of an
  // AutoRestartAttempted event.
  struct AutoRestartCompleted {
    std::int64_t successCount = 0;
    std::int64_t failureCount = 0;
    friend bool operator==(const AutoRestartCompleted&, const AutoRestartCompleted&) = default;
  };
  struct ErrorOccurred {
    // Flattened by parameters(): the context fields become parameters beside the type and message,
    // not a nested object.
    AnalyticsError error;
    friend bool operator==(const ErrorOccurred&, const ErrorOccurred&) = default;
  };
  struct TabSelected {
    // Free text, not checked against a list of tabs.
    std::string tab;
    friend bool operator==(const TabSelected&, const TabSelected&) = default;
  };
  // Carries no data; the alternative itself is the whole message, and parameters() gives an empty
  // map for it.
  struct AppLaunched {
    friend bool operator==(const AppLaunched&, const AppLaunched&) = default;
  };
  struct StoreViewed {
    friend bool operator==(const StoreViewed&, const StoreViewed&) = default;
  };

  // A default-constructed event holds the first alternative, AppTerminated with a count of 0, so
  // moving another type to the front changes what an unset event means.
  std::variant<AppTerminated, TemplateViewed, SearchPerformed, InstallStarted, InstallCompleted, InstallFailed,
               InstanceStarted, InstanceStopped, InstanceRemoved, WebUIOpened, DataPathOpened, LogsViewed,
               AutoRestartAttempted, AutoRestartCompleted, ErrorOccurred, TabSelected, AppLaunched, StoreViewed>
      value;

  // The snake-case event name ("install_failed").
  std::string name() const;
  // The named parameters, built afresh on every call. Error texts are cut to
  // their first 100 user-perceived characters.
  std::map<std::string, AnalyticsValue> parameters() const;

  // Equal only when both hold the same alternative with equal fields: InstanceStarted and
  // InstanceStopped with the same ids differ.
  friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};

}  // namespace mirn
