// Encodings checked against hexadecimal written by hand.
#include "hex.h"
#include "schema_files.h"
#include "vantorell/catalog/v1/catalog.pb.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace engine = vantorell::engine::v1;
namespace catalog = vantorell::catalog::v1;
using mirn::wire::testing::bytesFromHex;
using mirn::wire::testing::hexOf;

// One encoding to check. The name becomes part of the test's name, encode runs inside the test and
// not while the table is built, and hex may hold spaces between bytes.
struct GoldenCase {
  std::string name;
  std::function<std::string()> encode;
  std::string hex;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const GoldenCase& value, std::ostream* out) { *out << value.name; }

// Field 3 of InstallProgress: "Starting instance..." is 20 bytes.
const std::string startingInstanceHex =
    "53 74 61 72 74 69 6e 67 20 69 6e 73 74 61 6e 63 65 2e 2e 2e";

// Built on the first call and returned by reference from then on. In the expected strings a tag is
// the field number times 8 plus the wire type: 0 for a varint, 1 for eight fixed bytes, 2 for a
// length and that many bytes.
const std::vector<GoldenCase>& goldenCases() {
  static const std::vector<GoldenCase> cases{
      {"InstallProgressStarting",
       [] {
         engine::InstallProgress progress;
         progress.set_phase(engine::INSTALL_PHASE_STARTING);
         // 0.9 is the double 3feccccccccccccd, written lowest byte first after tag 11, which is
         // field 2 with eight fixed bytes. The message follows with tag 1a and length 14,
         // hexadecimal for 20.
         progress.set_progress(0.9);
         progress.set_message("Starting instance...");
         return progress.SerializeAsString();
       },
       "08 04 11 cd cc cc cc cc cc ec 3f 1a 14 " + startingInstanceHex},
      {"AppInstanceRunningOnly",
       [] {
         engine::AppInstance instance;
         // Field 5 as a varint gives the tag 5 * 8 = 40, hexadecimal 28, followed by the enum
         // value 3. The unset fields add nothing.
         instance.set_state(engine::INSTANCE_STATE_RUNNING);
         return instance.SerializeAsString();
       },
       "28 03"},
      {"WebUrlPresentAndEmpty",
       [] {
         engine::AppInstance instance;
         // web_url tracks presence, so setting it to empty still writes its tag and a zero length.
         // Leaving it unset would write nothing.
         instance.set_web_url("");
         return instance.SerializeAsString();
       },
       "42 00"},
      {"CpuCoresPresentZero",
       [] {
         engine::ResourceLimits limits;
         // A zero that was set is written in full, as tag 09 and eight zero bytes, which keeps it
         // apart from the absent limits of the next case.
         limits.set_cpu_cores(0.0);
         return limits.SerializeAsString();
       },
       "09 00 00 00 00 00 00 00 00"},
      {"ResourceLimitsBothAbsent", [] { return engine::ResourceLimits().SerializeAsString(); },
       ""},
      {"StateUpdateMessagePresentAndEmpty",
       [] {
         engine::InstanceStateUpdate update;
         update.set_message("");
         return update.SerializeAsString();
       },
       "1a 00"},
      {"FirstAllInstancesUpdateOfEmptyEngine",
       [] {
         engine::AllInstancesStateUpdate update;
         update.set_event_type("initial_state");
         // order_version does not track presence, so its zero leaves no bytes; the output is only
         // the 13 characters of event_type behind tag 12 and length 0d.
         update.set_order_version(0);
         return update.SerializeAsString();
       },
       "12 0d 69 6e 69 74 69 61 6c 5f 73 74 61 74 65"},
      {"ExitCodeMinusOneIsTenBytes",
       [] {
         engine::WaitProcessResponse response;
         // A negative int32 is sign-extended to 64 bits before encoding. At 7 bits per byte that
         // takes ten: nine of ff, then 01 for the top bit.
         response.set_exit_code(-1);
         return response.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"TailMinusOneIsTenBytes",
       [] {
         engine::GetLogsRequest request;
         request.set_tail(-1);
         return request.SerializeAsString();
       },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"HostPortPresentZero",
       [] {
         engine::PortMapping mapping;
         mapping.set_host_port(0);
         return mapping.SerializeAsString();
       },
       "20 00"},
      {"WebPortPresentZero",
       [] {
         catalog::CatalogManifest manifest;
         manifest.set_web_port(0);
         return manifest.SerializeAsString();
       },
       "50 00"},
      {"WebSchemePresentAndEmpty",
       [] {
         catalog::CatalogManifest manifest;
         manifest.set_web_scheme("");
         return manifest.SerializeAsString();
       },
       "5a 00"},
      {"LogTimestampNegativeZero",
       [] {
         engine::LogEntry entry;
         // Only a double whose bits are all zero counts as the default. Negative zero has the sign
         // bit set, the 80 in the last byte, so it is written, while the positive zero of the next
         // case is not.
         entry.set_timestamp(-0.0);
         return entry.SerializeAsString();
       },
       "11 00 00 00 00 00 00 00 80"},
      {"LogTimestampPositiveZero",
       [] {
         engine::LogEntry entry;
         entry.set_timestamp(0.0);
         return entry.SerializeAsString();
       },
       ""},
      {"StopContainers",
       [] {
         engine::ShutdownRequest request;
         request.set_stop_containers(true);
         return request.SerializeAsString();
       },
       "08 01"},
      {"FullAppInstance",
       [] {
         // The expected bytes follow field number order. Protobuf promises no order for several
         // entries of a map, so one entry in each map keeps the output predictable.
         engine::AppInstance instance;
         instance.set_id("A");
         instance.set_template_id("t");
         instance.set_name("n");
         instance.set_created_at(1.5);
         instance.set_state(engine::INSTANCE_STATE_RUNNING);
         instance.set_data_path("/d");
         (*instance.mutable_container_states())["web"] = engine::CONTAINER_STATE_WAITING;
         instance.set_web_url("u");
         instance.set_auto_start(true);
         instance.set_template_version("1");
         engine::PortConflict& conflict = *instance.add_port_conflicts();
         // 8080 is 63 * 128 + 16, so the varint is 16 with the continuation bit, 90, then 3f.
         conflict.set_host_port(8080);
         conflict.set_container_name("web");
         conflict.set_reason("r");
         conflict.set_protocol("udp");
         instance.add_dismissed_notice_ids("x");
         engine::InstallProgress& progress = *instance.mutable_install_progress();
         progress.set_phase(engine::INSTALL_PHASE_STARTING);
         progress.set_progress(0.5);
         progress.set_message("m");
         engine::InstanceResourceMetrics& metrics = *instance.mutable_resource_metrics();
         // A map entry is a nested message with the key as field 1 and the value as field 2. The
         // lengths add up from inside: the sample takes 23 bytes (17), its entry 30 (1e), and the
         // metrics with their own time 41 (29).
         engine::ResourceMetrics& sample = (*metrics.mutable_container_metrics())["web"];
         sample.set_cpu_usage_percent(0.25);
         sample.set_memory_usage_bytes(10);
         sample.set_memory_limit_bytes(300);
         sample.set_timestamp(2.0);
         metrics.set_timestamp(2.0);
         return instance.SerializeAsString();
       },
       "0a 01 41"                                              // id
       "12 01 74"                                              // template_id
       "1a 01 6e"                                              // name
       "21 00 00 00 00 00 00 f8 3f"                            // created_at 1.5
       "28 03"                                                 // state
       "32 02 2f 64"                                           // data_path
       "3a 07 0a 03 77 65 62 10 08"                            // container_states
       "42 01 75"                                              // web_url
       "48 01"                                                 // auto_start
       "52 01 31"                                              // template_version
       "5a 10 08 90 3f 12 03 77 65 62 1a 01 72 22 03 75 64 70"  // port_conflicts
       "62 01 78"                                              // dismissed_notice_ids
       "6a 0e 08 04 11 00 00 00 00 00 00 e0 3f 1a 01 6d"       // install_progress
       "72 29"                                                 // resource_metrics
       "0a 1e 0a 03 77 65 62 12 17"                            //   entry "web"
       "09 00 00 00 00 00 00 d0 3f 10 0a 18 ac 02"             //   cpu, memory
       "21 00 00 00 00 00 00 00 40"                            //   sample time
       "11 00 00 00 00 00 00 00 40"},                          //   collection time
      {"FullInstallInstanceRequest",
       [] {
         engine::InstallInstanceRequest request;
         request.set_template_id("t");
         request.set_name("n");
         (*request.mutable_port_overrides())["web/80/tcp"] = 8080;
         engine::InstallEnvironmentOverride& environment = *request.add_environment_overrides();
         environment.set_container_name("web");
         environment.set_key("K");
         environment.set_value("V");
         request.set_start_immediately(true);
         // Sixteen raw bytes, the first of them zero, so the value must be carried by its length,
         // 10 in hexadecimal, and not as text ending at a zero.
         request.set_instance_id(bytesFromHex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));
         (*request.mutable_variable_values())["v"] = "x";
         request.set_template_version("1.0");
         return request.SerializeAsString();
       },
       "0a 01 74"                                                    // template_id
       "12 01 6e"                                                    // name
       "1a 0f 0a 0a 77 65 62 2f 38 30 2f 74 63 70 10 90 3f"          // port_overrides
       "22 0b 0a 03 77 65 62 12 01 4b 1a 01 56"                      // environment_overrides
       "28 01"                                                       // start_immediately
       "32 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"       // instance_id
       "3a 06 0a 01 76 12 01 78"                                     // variable_values
       "42 03 31 2e 30"},                                            // template_version
  };
  return cases;
}

class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBytes, EncodesAsWritten) {
  const GoldenCase& golden = GetParam();
  const std::string encoded = golden.encode();
  // Passing the expected text through both helpers evens out its spacing, and a mismatch is shown
  // as readable hex.
  EXPECT_EQ(hexOf(encoded), hexOf(bytesFromHex(golden.hex)));
}

// Instances are registered under Wire/GoldenBytes, so the plain test below can use the bare suite
// name. The case names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Wire, GoldenBytes, ::testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return info.param.name; });

// Every message with its fields at their defaults, field-less ones and a
// default InstallInstanceRequest among them, encodes to nothing.
TEST(GoldenBytes, DefaultMessagesEncodeToNothing) {
  for (const auto* file : mirn::wire::testing::schemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* descriptor = file->message_type(i);
      // The prototype is the default instance and belongs to the factory, so it must not be
      // deleted. This factory serves only descriptors of generated code linked into the program.
      const auto* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
      EXPECT_EQ(prototype->SerializeAsString(), "") << descriptor->full_name();
    }
  }
}

}  // namespace
