/*
 * Turns a usage event into its name and its named parameters. name() and parameters() each visit
 * the event's variant with one handler per alternative and no catch-all, so a new alternative does
 * not compile until both handle it. The helpers above them build the parameter sets that several
 * events share and wrap plain values as AnalyticsValue.
 */
#include "models/analytics_event.h"


#include "platform/overloaded.h"
#include "platform/unicode.h"

namespace mirn {
namespace {

// Counted in graphemes, not bytes, so a cut text can still be longer than 100 bytes.
constexpr std::size_t kErrorTextLimit = 100;

using Parameters = std::map<std::string, AnalyticsValue>;

AnalyticsValue text(std::string value) { return AnalyticsValue{std::move(value)}; }
// The parameter type settles which alternative the variant holds, so that counts become JSON
// integers and not doubles.
AnalyticsValue integer(std::int64_t value) { return AnalyticsValue{value}; }

// Applied to error messages only; names, ids and search queries go out at full length.
std::string errorText(const std::string& message) { return prefixGraphemes(message, kErrorTextLimit); }

// Shared by the view of a template and the three install events, which keeps their keys the same.
Parameters templateParameters(const std::string& templateId, const std::string& templateName) {
  return {{"template_id", text(templateId)}, {"template_name", text(templateName)}};
}

// Shared by the events about one installed instance. The order of the pairs does not matter, as
// the map sorts by key.
Parameters instanceParameters(const std::string& instanceId, const std::string& templateId) {
  return {{"instance_id", text(instanceId)}, {"template_id", text(templateId)}};
}

}  // namespace

// The lambda is instantiated for each alternative, so the JSON kind follows the held type: true
// stays a boolean and does not become 1.
Json AnalyticsValue::jsonValue() const {
  return std::visit([](const auto& held) { return Json(held); }, value);
}

// The handlers all return a C string, as std::visit needs one common result type; it becomes a
// std::string on return. The names are written out here, so renaming a struct does not change what
// is reported.
std::string AnalyticsEvent::name() const {
  return std::visit(
      Overloaded{
          [](const AppTerminated&) { return "app_terminated"; },
          [](const TemplateViewed&) { return "template_viewed"; },
          [](const SearchPerformed&) { return "search_performed"; },
          [](const InstallStarted&) { return "install_started"; },
          [](const InstallCompleted&) { return "install_completed"; },
          [](const InstallFailed&) { return "install_failed"; },
          [](const InstanceStarted&) { return "instance_started"; },
          [](const InstanceStopped&) { return "instance_stopped"; },
          [](const InstanceRemoved&) { return "instance_removed"; },
          [](const WebUIOpened&) { return "web_ui_opened"; },
          [](const DataPathOpened&) { return "data_path_opened"; },
          [](const LogsViewed&) { return "logs_viewed"; },
          [](const AutoRestartAttempted&) { return "auto_restart_attempted"; },
          [](const AutoRestartCompleted&) { return "auto_restart_completed"; },
          [](const ErrorOccurred&) { return "error_occurred"; },
          [](const TabSelected&) { return "tab_selected"; },
          [](const AppLaunched&) { return "app_launched"; },
          [](const StoreViewed&) { return "store_viewed"; },
      },
      value);
}

// The handlers must agree on one result type. Those that return a braced list name it, because a
// lambda cannot deduce a type from such a list; the others get it from the helper or variable they
// return.
std::map<std::string, AnalyticsValue> AnalyticsEvent::parameters() const {
  return std::visit(
      Overloaded{
          [](const AppTerminated& e) -> Parameters {
            return {{"running_instance_count", integer(e.runningInstanceCount)}};
          },
          [](const TemplateViewed& e) { return templateParameters(e.templateId, e.templateName); },
          [](const SearchPerformed& e) -> Parameters { return {{"search_query", text(e.query)}}; },
          [](const InstallStarted& e) { return templateParameters(e.templateId, e.templateName); },
          [](const InstallCompleted& e) {
            // A map of this call's own, so the addition does not reach other events. emplace would
            // not replace a key that is already there, so added keys must differ from the shared
            // ones.
            auto parameters = templateParameters(e.templateId, e.templateName);
            parameters.emplace("duration_seconds", AnalyticsValue{e.durationSeconds});
            return parameters;
          },
          [](const InstallFailed& e) {
            auto parameters = templateParameters(e.templateId, e.templateName);
            // A message of 250 characters arrives here as its first 100; the event itself keeps
            // the full text.
            parameters.emplace("error_message", text(errorText(e.error)));
            return parameters;
          },
          [](const InstanceStarted& e) { return instanceParameters(e.instanceId, e.templateId); },
          [](const InstanceStopped& e) { return instanceParameters(e.instanceId, e.templateId); },
          [](const InstanceRemoved& e) {
            auto parameters = instanceParameters(e.instanceId, e.templateId);
            // The bool goes in directly, so that it is held as a boolean and not as a number.
            parameters.emplace("data_removed", AnalyticsValue{e.dataRemoved});
            return parameters;
          },
          [](const WebUIOpened& e) { return instanceParameters(e.instanceId, e.templateId); },
          [](const DataPathOpened& e) { return instanceParameters(e.instanceId, e.templateId); },
          [](const LogsViewed& e) { return instanceParameters(e.instanceId, e.templateId); },
          [](const AutoRestartAttempted& e) -> Parameters { return {{"count", integer(e.count)}}; },
          [](const AutoRestartCompleted& e) -> Parameters {
            return {{"success_count", integer(e.successCount)}, {"failure_count", integer(e.failureCount)}};
          },
          [](const ErrorOccurred& e) {
            // These two are present for each error, even when empty; only the message is
            // shortened, not the type.
            Parameters parameters{{"error_type", text(e.error.type)},
                                  {"error_message", text(errorText(e.error.message))}};
            const ErrorContext& context = e.error.context;
            // A field given as the empty text still counts as given.
            if (context.screen) parameters.emplace("screen", text(*context.screen));
            // An absent field leaves its key out rather than sending an empty text: a context with
            // only a screen gives three parameters in all.
            if (context.action) parameters.emplace("action", text(*context.action));
            if (context.templateId) parameters.emplace("template_id", text(*context.templateId));
            if (context.instanceId) parameters.emplace("instance_id", text(*context.instanceId));
            return parameters;
          },
          [](const TabSelected& e) -> Parameters { return {{"tab_name", text(e.tab)}}; },
          [](const AppLaunched&) { return Parameters{}; },
          [](const StoreViewed&) { return Parameters{}; },
      },
      value);
}

}  // namespace mirn
