/*
 * Converts instances, together with the install progress, port conflicts and metrics nested in
 * them, and the updates of the install stream. An update may carry a whole instance, which goes
 * through the same instance conversion as one sent on its own. Free text is made valid UTF-8 on
 * writing and taken as it stands on reading. Optional parts are written only when the model has
 * them, and their presence on the wire decides whether the reader creates them.
 */
#include "logic/conversions/instance_conversions.h"

#include "logic/conversions/metrics_conversions.h"
#include "logic/conversions/scalar_conversions.h"
#include "logic/conversions/state_conversions.h"
#include "models/url_text.h"
#include "platform/unicode.h"

namespace mirn {

wire::v1::AppInstance toProto(const AppInstance& instance) {
  wire::v1::AppInstance message;
  message.set_id(instance.id);
  message.set_template_id(instance.templateId);
  message.set_template_version(instance.templateVersion);
  message.set_name(instance.name);
  message.set_created_at(toProtoTime(instance.createdAt));
  message.set_state(toProto(instance.state));
  // Outside text (folder names, system and registry messages) may hold
  // bytes that are not UTF-8, which a reply's text fields cannot carry.
  message.set_data_path(decodeUtf8Lossily(instance.dataPath));
  // Indexing the message's map creates the entry for this container, which the converted state
  // then fills.
  for (const auto& [container, state] : instance.containerStates) {
    (*message.mutable_container_states())[container] = toProto(state);
  }
  if (instance.webURL) message.set_web_url(*instance.webURL);
  message.set_auto_start(instance.autoStart);
  for (const auto& conflict : instance.portConflicts) *message.add_port_conflicts() = toProto(conflict);
  for (const auto& id : instance.dismissedNoticeIds) message.add_dismissed_notice_ids(id);
  // Calling the mutable accessor already marks the field as present, so it must stay behind the
  // check. Without it, an instance with no install running would read back as having empty
  // progress.
  if (instance.installProgress) *message.mutable_install_progress() = toProto(*instance.installProgress);
  if (instance.resourceMetrics) *message.mutable_resource_metrics() = toProto(*instance.resourceMetrics);
  return message;
}

AppInstance fromProto(const wire::v1::AppInstance& message) {
  // Fields that need a presence check or a loop start empty here and are filled below. The data
  // path is the text the writer sent, so a folder name with invalid UTF-8 differs from the one on
  // disk.
  AppInstance instance{
      .id = message.id(),
      .templateId = message.template_id(),
      .templateVersion = message.template_version(),
      .name = message.name(),
      .createdAt = fromProtoTime(message.created_at()),
      .state = fromProto(message.state()),
      .dataPath = message.data_path(),
      .containerStates = {},
      .webURL = std::nullopt,
      .autoStart = message.auto_start(),
      .portConflicts = {},
      .dismissedNoticeIds = {message.dismissed_notice_ids().begin(), message.dismissed_notice_ids().end()},
      .installProgress = std::nullopt,
      .resourceMetrics = std::nullopt,
  };
  for (const auto& [container, state] : message.container_states()) {
    // The cast picks the container state overload, which applies the wire's reading rules before
    // its table lookup. Keys in a message map are unique, so emplace drops no entry.
    instance.containerStates.emplace(container, fromProto(static_cast<wire::v1::ContainerState>(state)));
  }
  // Presence is not enough: text that fails the URL check is dropped, and the rest of the instance
  // is still read.
  if (message.has_web_url() && isAcceptableUrlText(message.web_url())) instance.webURL = message.web_url();
  for (const auto& conflict : message.port_conflicts()) instance.portConflicts.push_back(fromProto(conflict));
  if (message.has_install_progress()) instance.installProgress = fromProto(message.install_progress());
  if (message.has_resource_metrics()) instance.resourceMetrics = fromProto(message.resource_metrics());
  return instance;
}

wire::v1::InstallProgress toProto(const InstallProgress& progress) {
  wire::v1::InstallProgress message;
  message.set_phase(toProto(progress.phase));
  message.set_progress(progress.progress);
  // Replacement happens on writing because the text may quote system or registry messages, whose
  // bytes need not be UTF-8.
  message.set_message(decodeUtf8Lossily(progress.message));
  return message;
}

InstallProgress fromProto(const wire::v1::InstallProgress& message) {
  return InstallProgress{.phase = fromProto(message.phase()), .progress = message.progress(), .message = message.message()};
}

wire::v1::InstallInstanceUpdate toProto(const InstallProgressUpdate& update) {
  wire::v1::InstallInstanceUpdate message;
  message.set_instance_id(update.instanceId);
  message.set_phase(toProto(update.phase));
  message.set_progress(update.progress);
  message.set_message(decodeUtf8Lossily(update.message));
  // Set only when there is an instance, so that the reader can tell an update without one from an
  // update with an empty one.
  if (update.instance) *message.mutable_instance() = toProto(*update.instance);
  return message;
}

InstallProgressUpdate fromProto(const wire::v1::InstallInstanceUpdate& message) {
  // The instance stays none until the presence check below; converting an absent one would yield
  // an instance with empty ids and the epoch as its creation time.
  InstallProgressUpdate update{
      .instanceId = message.instance_id(),
      .phase = fromProto(message.phase()),
      .progress = message.progress(),
      .message = message.message(),
      .instance = std::nullopt,
  };
  if (message.has_instance()) update.instance = fromProto(message.instance());
  return update;
}

wire::v1::PortConflict toProto(const PortConflict& conflict) {
  wire::v1::PortConflict message;
  // The clamp concerns only the int32 range and does not check for a valid port: 70000 is sent as
  // 70000.
  message.set_host_port(toProtoInt32(conflict.hostPort));
  message.set_container_name(conflict.containerName);
  message.set_reason(decodeUtf8Lossily(conflict.reason));
  message.set_protocol(toProto(conflict.protocol_));
  return message;
}

PortConflict fromProto(const wire::v1::PortConflict& message) {
  // Widening the 32-bit port to the model's integer loses nothing, so only the writing direction
  // needs a clamp.
  return PortConflict{
      .hostPort = message.host_port(),
      .containerName = message.container_name(),
      .reason = message.reason(),
      .protocol_ = transportProtocolFromProto(message.protocol()),
  };
}

}  // namespace mirn
