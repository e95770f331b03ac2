// The shape of the wire schema as the descriptors report it.
#include "wire/service_descriptors.h"

#include "schema_files.h"
#include "vantorell/catalog/v1/catalog.pb.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

using mirn::wire::testing::schemaFiles;

// Collects in the order of schemaFiles(), then in declaration order within each file. A package
// name that matches no file gives an empty list, and a loop over that list would pass without
// checking anything; the exact counts in PackagesHoldTheirMessageCounts guard against this.
std::vector<const Descriptor*> messagesOf(const std::string& package) {
  std::vector<const Descriptor*> messages;
  for (const FileDescriptor* file : schemaFiles()) {
    if (file->package() != package) {
      continue;
    }
    // Only top-level messages are counted here, so the entry types protobuf generates for map
    // fields, which are nested, stay out of the result.
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i));
    }
  }
  return messages;
}

// Engine messages come first, then catalog ones, 85 + 8 = 93 by the counts tested below. The
// pointers refer to descriptors owned by the protobuf pool, so callers must not delete them.
std::vector<const Descriptor*> allMessages() {
  std::vector<const Descriptor*> messages = messagesOf("vantorell.engine.v1");
  const std::vector<const Descriptor*> catalog = messagesOf("vantorell.catalog.v1");
  messages.insert(messages.end(), catalog.begin(), catalog.end());
  return messages;
}

// proto3 makes every enumeration open: unknown numbers stay in the field.
TEST(SchemaShape, EveryFileIsProto3) {
  for (const FileDescriptor* file : schemaFiles()) {
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << file->name();
  }
}

// Adding or removing a top-level message in either package means changing a count here.
TEST(SchemaShape, PackagesHoldTheirMessageCounts) {
  EXPECT_EQ(messagesOf("vantorell.engine.v1").size(), 85U);
  EXPECT_EQ(messagesOf("vantorell.catalog.v1").size(), 8U);
}

// Comparing whole sets catches changes both ways: a listed message that gains a field drops out of
// the collected set, and a new message without fields shows up as an extra name.
TEST(SchemaShape, TenMessagesHaveNoFields) {
  std::set<std::string> fieldless;
  for (const Descriptor* message : allMessages()) {
    if (message->field_count() == 0) {
      fieldless.insert(message->full_name());
    }
  }
  const std::set<std::string> expected{
      "vantorell.engine.v1.RemoveInstanceResponse",
      "vantorell.engine.v1.ListInstancesRequest",
      "vantorell.engine.v1.StreamAllInstancesStateRequest",
      "vantorell.engine.v1.StartProcessResponse",
      "vantorell.engine.v1.ResizeProcessResponse",
      "vantorell.engine.v1.KillProcessResponse",
      "vantorell.engine.v1.PingRequest",
      "vantorell.engine.v1.ShutdownResponse",
      "vantorell.engine.v1.CheckLocalNetworkRequest",
      "vantorell.catalog.v1.ListAppsRequest",
  };
  EXPECT_EQ(fieldless, expected);
}

TEST(SchemaShape, EnumerationsListTheirValuesInNumberOrder) {
  struct ExpectedEnum {
    std::string name;
    std::vector<std::string> values;
  };
  // Each value's position in its list is also its expected number, so INSTANCE_STATE_RUNNING at
  // index 3 must be number 3. The enumerations themselves must stand in the order in which the
  // files declare them.
  const std::vector<ExpectedEnum> expected{
      {"vantorell.engine.v1.InstanceState",
       {"INSTANCE_STATE_UNSPECIFIED", "INSTANCE_STATE_INSTALLING", "INSTANCE_STATE_STARTING",
        "INSTANCE_STATE_RUNNING", "INSTANCE_STATE_STOPPING", "INSTANCE_STATE_STOPPED",
        "INSTANCE_STATE_ERROR", "INSTANCE_STATE_REMOVING"}},
      {"vantorell.engine.v1.ContainerState",
       {"CONTAINER_STATE_UNSPECIFIED", "CONTAINER_STATE_CREATING", "CONTAINER_STATE_PULLING",
        "CONTAINER_STATE_STARTING", "CONTAINER_STATE_RUNNING", "CONTAINER_STATE_STOPPING",
        "CONTAINER_STATE_STOPPED", "CONTAINER_STATE_ERROR", "CONTAINER_STATE_WAITING"}},
      {"vantorell.engine.v1.InstallPhase",
       {"INSTALL_PHASE_UNSPECIFIED", "INSTALL_PHASE_PULLING_IMAGE",
        "INSTALL_PHASE_CREATING_INSTANCE", "INSTALL_PHASE_CONFIGURING", "INSTALL_PHASE_STARTING",
        "INSTALL_PHASE_COMPLETED", "INSTALL_PHASE_FAILED", "INSTALL_PHASE_CANCELLING"}},
  };

  // Gathers only enumerations declared at file level; NoOneofsAndNoNestedTypes checks that no
  // message declares one of its own. The catalog file is searched too, so an enumeration added
  // there would break the size check.
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  for (const FileDescriptor* file : schemaFiles()) {
    for (int i = 0; i < file->enum_type_count(); ++i) {
      enums.push_back(file->enum_type(i));
    }
  }
  // Has to be fatal, because the loop indexes both lists with the same position and would read
  // past the end of a shorter one.
  ASSERT_EQ(enums.size(), expected.size());
  for (std::size_t e = 0; e < expected.size(); ++e) {
    SCOPED_TRACE(expected[e].name);
    EXPECT_EQ(enums[e]->full_name(), expected[e].name);
    // Fatal for the same reason, this time for the values. A mismatch ends the whole test, so the
    // enumerations after it go unchecked in that run.
    ASSERT_EQ(static_cast<std::size_t>(enums[e]->value_count()), expected[e].values.size());
    for (int v = 0; v < enums[e]->value_count(); ++v) {
      // Requires numbering from 0 without gaps, in declaration order; an alias or a skipped number
      // fails here.
      EXPECT_EQ(enums[e]->value(v)->number(), v);
      EXPECT_EQ(enums[e]->value(v)->name(), expected[e].values[static_cast<std::size_t>(v)]);
    }
  }
}

// In proto3 a singular scalar reports presence only if it is declared optional or belongs to a
// oneof. NoOneofsAndNoNestedTypes rules out the second, so what this test collects is exactly the
// fields declared optional.
TEST(SchemaShape, ExplicitPresenceSitsOnExactlyTheOptionalScalars) {
  std::set<std::string> optionalScalars;
  for (const Descriptor* message : allMessages()) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor& field = *message->field(i);
      // Singular message fields have presence without the optional keyword, so they are checked
      // against that rule and kept out of the set. Map fields also land in this branch: they count
      // as repeated and must report no presence.
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        EXPECT_EQ(field.has_presence(), !field.is_repeated()) << field.full_name();
      } else if (field.has_presence()) {
        // The key uses the message's short name, as in PortMapping.host_port, so messages of the
        // same name in both packages would share their entries.
        optionalScalars.insert(message->name() + "." + field.name());
      }
    }
  }
  // Dropping optional from one of these fields would make an unset value indistinguishable from a
  // default one, such as a host_port of 0.
  const std::set<std::string> expected{
      "CatalogManifest.web_port",
      "CatalogManifest.web_scheme",
      "CatalogManifest.web_path",
      "ExposedPort.description",
      "ExposedPort.host_port",
      "ResourceLimits.cpu_cores",
      "ResourceLimits.memory_mb",
      "AppInstance.web_url",
      "InstanceStateUpdate.message",
      "AllInstancesStateUpdate.changed_instance_id",
      "PortMapping.host_port",
      "PortMapping.description",
      "EnvironmentVariable.template_default",
      "EnvironmentVariable.description",
      "EnvironmentVariable.category",
      "EnvironmentVariable.format",
  };
  EXPECT_EQ(optionalScalars, expected);
}

TEST(SchemaShape, NoOneofsAndNoNestedTypes) {
  for (const Descriptor* message : allMessages()) {
    SCOPED_TRACE(message->full_name());
    // Protobuf wraps each proto3 optional field in a synthetic oneof. The real_ variant leaves
    // those out; oneof_decl_count() would be nonzero for messages such as ExposedPort.
    EXPECT_EQ(message->real_oneof_decl_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);
    // map_key() is null for a nested type that is not a map entry, which makes an ordinary nested
    // message fail.
    for (int i = 0; i < message->nested_type_count(); ++i) {
      // Map fields are the only source of nested types.
      EXPECT_NE(message->nested_type(i)->map_key(), nullptr);
    }
  }
}

// Numbers and types that are easy to get wrong.
TEST(SchemaShape, FieldsThatAreEasyToGetWrong) {
  struct ExpectedField {
    const Descriptor* message;
    std::string field;
    int number;
    FieldDescriptor::Type type;
  };
  namespace engine = vantorell::engine::v1;
  namespace catalog = vantorell::catalog::v1;
  // Field numbers and types decide how encoded bytes are read, so a change here breaks peers built
  // from the older schema. Near twins deserve care: instance_id is bytes under number 6 in
  // InstallInstanceRequest but a string under number 2 in CreateInstanceRequest.
  const std::vector<ExpectedField> expected{
      {engine::EnvironmentVariable::descriptor(), "category", 6, FieldDescriptor::TYPE_STRING},
      {engine::EnvironmentVariable::descriptor(), "is_overridden", 7, FieldDescriptor::TYPE_BOOL},
      {engine::EnvironmentVariable::descriptor(), "format", 8, FieldDescriptor::TYPE_STRING},
      {engine::EnvironmentVariable::descriptor(), "is_removed", 10, FieldDescriptor::TYPE_BOOL},
      {engine::RollbackEnvConfigurationResponse::descriptor(), "variables", 1,
       FieldDescriptor::TYPE_MESSAGE},
      {engine::RollbackEnvConfigurationResponse::descriptor(), "restart_required", 2,
       FieldDescriptor::TYPE_BOOL},
      {engine::InstallInstanceRequest::descriptor(), "instance_id", 6, FieldDescriptor::TYPE_BYTES},
      {engine::CreateInstanceRequest::descriptor(), "instance_id", 2, FieldDescriptor::TYPE_STRING},
      {engine::EnvConfigurationSnapshot::descriptor(), "timestamp", 1,
       FieldDescriptor::TYPE_STRING},
      {engine::PortMapping::descriptor(), "host_port", 4, FieldDescriptor::TYPE_INT32},
      {engine::PortMapping::descriptor(), "description", 5, FieldDescriptor::TYPE_STRING},
      {engine::AllInstancesStateUpdate::descriptor(), "order_version", 5,
       FieldDescriptor::TYPE_UINT64},
      {engine::ImageInfo::descriptor(), "size_bytes", 3, FieldDescriptor::TYPE_INT64},
      {engine::ResourceMetrics::descriptor(), "memory_limit_bytes", 3,
       FieldDescriptor::TYPE_UINT64},
      {engine::ResizeProcessRequest::descriptor(), "height", 3, FieldDescriptor::TYPE_UINT32},
      {catalog::GetComposeResponse::descriptor(), "compose_yaml", 1, FieldDescriptor::TYPE_BYTES},
      {catalog::GetAppIconResponse::descriptor(), "icon_data", 1, FieldDescriptor::TYPE_BYTES},
      {catalog::CatalogManifest::descriptor(), "latest_version", 14,
       FieldDescriptor::TYPE_STRING},
  };
  for (const ExpectedField& want : expected) {
    SCOPED_TRACE(want.message->name() + "." + want.field);
    const FieldDescriptor* field = want.message->FindFieldByName(want.field);
    // Stops the test when the name is not found, since the checks below dereference the pointer.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), want.number);
    // Compares the declared type, not the C++ type, because string and bytes fields share one C++
    // type and a swap between them would go unnoticed.
    EXPECT_EQ(field->type(), want.type);
  }
}

// Input and output hold short message names without the package, matching the name() calls in
// expectMethods.
struct ExpectedMethod {
  std::string name;
  std::string input;
  std::string output;
  bool serverStreaming;
};

// Matches methods by position, so reordering the service definition fails even if no method
// changes. No method may stream from the client, which is why ExpectedMethod has no field for it.
void expectMethods(const google::protobuf::ServiceDescriptor& service,
                   const std::vector<ExpectedMethod>& expected) {
  // A fatal failure returns from this helper only, not from the test that called it. It keeps the
  // loop from asking for a method past the end.
  ASSERT_EQ(static_cast<std::size_t>(service.method_count()), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& method = *service.method(static_cast<int>(i));
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(method.name(), expected[i].name);
    EXPECT_EQ(method.input_type()->name(), expected[i].input);
    EXPECT_EQ(method.output_type()->name(), expected[i].output);
    EXPECT_EQ(method.server_streaming(), expected[i].serverStreaming);
    EXPECT_FALSE(method.client_streaming());
  }
}

// Unary methods take <Name>Request and answer <Name>Response.
ExpectedMethod unary(const std::string& name) {
  // For example, Ping gives PingRequest and PingResponse.
  return {name, name + "Request", name + "Response", false};
}

// The request name still follows the method, but the streamed message has to be given: StreamLogs
// takes StreamLogsRequest and answers with a series of LogEntry.
ExpectedMethod streaming(const std::string& name, const std::string& output) {
  return {name, name + "Request", output, true};
}

// The table holds 35 methods, six of them server streaming. InstallInstance is one of the six
// although its name lacks the Stream prefix, so the kind can't be read off the name.
TEST(SchemaShape, EngineMethodsFollowTheMethodTable) {
  const auto& service = mirn::wire::containerEngineService();
  EXPECT_EQ(service.full_name(), "vantorell.engine.v1.ContainerEngine");
  expectMethods(service,
                {unary("Ping"),
                 unary("PullImage"),
                 unary("ImageExists"),
                 streaming("InstallInstance", "InstallInstanceUpdate"),
                 unary("CreateInstance"),
                 unary("StartInstance"),
                 unary("StopInstance"),
                 unary("RemoveInstance"),
                 unary("ListInstances"),
                 unary("SetAutoStart"),
                 unary("RenameInstance"),
                 unary("DismissNotice"),
                 unary("RestoreAllNotices"),
                 unary("SetInstanceOrder"),
                 unary("GetLogs"),
                 streaming("StreamLogs", "LogEntry"),
                 unary("Exec"),
                 unary("StartProcess"),
                 unary("WaitProcess"),
                 unary("ResizeProcess"),
                 unary("KillProcess"),
                 streaming("StreamInstanceState", "InstanceStateUpdate"),
                 streaming("StreamAllInstancesState", "AllInstancesStateUpdate"),
                 streaming("StreamStatistics", "InstanceResourceMetrics"),
                 unary("GetPortConfiguration"),
                 unary("SetPortConfiguration"),
                 unary("GetEnvConfiguration"),
                 unary("SetEnvConfiguration"),
                 unary("GetEnvHistory"),
                 unary("RollbackEnvConfiguration"),
                 unary("GetResourceConfiguration"),
                 unary("SetResourceConfiguration"),
                 streaming("StreamConfigurationChanges", "ConfigurationChangeEvent"),
                 unary("Shutdown"),
                 unary("CheckLocalNetwork")});
}

// All three catalog methods are unary, so turning one into a stream fails on the serverStreaming
// check.
TEST(SchemaShape, CatalogMethodsFollowTheMethodTable) {
  const auto& service = mirn::wire::catalogService();
  EXPECT_EQ(service.full_name(), "vantorell.catalog.v1.CatalogService");
  expectMethods(service, {unary("ListApps"), unary("GetCompose"), unary("GetAppIcon")});
}

}  // namespace
