// How an interactive session ends when what surrounds it does not: a reader
// that takes nothing of its output, a standard input that other tools share.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

std::string fileText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Sessions against the fake engine's descriptor server, which runs each
// command as a host process on the descriptors the tool hands over. Each
// script runs in the background; what it leaves running is ended with the
// test.
class SessionEnds : public MirnProcess {
 public:
  SessionEnds() {
    scriptInstances({sampleInstance(kWebId, "web", InstanceState::running, {{"web", ContainerState::running}})});
    engine_->serveProcesses();
  }

  ~SessionEnds() override {
    for (const std::string& name : {"reader.pid", "writer.pid"}) {
      const std::string pid = fileText(root_ + "/" + name);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  void startInBackground(const std::string& script) const {
    const auto started = runProgram({"sh", "-c", "(" + script + ") </dev/null >/dev/null 2>&1 &"}, environment());
    ASSERT_EQ(started.status, 0) << started.err;
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(root_ + "/" + name); }
};

struct StalledReaderCase {
  std::string name;
  std::vector<std::string> flags;
};

class SessionEndsOnInterrupt : public SessionEnds, public ::testing::WithParamInterface<StalledReaderCase> {};

// The process keeps a writer in the background and ends on the interrupt
// (with -i the tool passes it on), or runs on (with -t it is not passed on):
// either way the tool holds output its reader never takes.
TEST_P(SessionEndsOnInterrupt, ACtrlCEndsAToolWhoseReaderTakesNothing) {
  std::vector<std::string> arguments{"app", "exec"};
  arguments.insert(arguments.end(), GetParam().flags.begin(), GetParam().flags.end());
  arguments.insert(arguments.end(), {"web", "--", "sh", "-c",
                                     "(seq 1 3000000 &); touch " + root_ + "/started; exec sleep 1000"});
  startInBackground("{ sh -c 'echo $$ > " + root_ + "/tool.pid; exec \"$0\" \"$@\"' " + mirnCommand(arguments) +
                    "; echo $? > " + root_ + "/status.new; mv " + root_ + "/status.new " + root_ +
                    "/status; } | sh -c 'echo $$ > " + root_ + "/reader.pid; exec sleep 1000'");
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("started") && exists("tool.pid"); }));

  ASSERT_EQ(::kill(std::stoi(fileText(root_ + "/tool.pid")), SIGINT), 0);
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("status"); })) << "the tool outlived the interrupt";
  EXPECT_EQ(fileText(root_ + "/status"), "130\n");
}

INSTANTIATE_TEST_SUITE_P(Flags, SessionEndsOnInterrupt,
                         ::testing::Values(StalledReaderCase{"Input", {"-i"}}, StalledReaderCase{"Terminal", {"-t"}},
                                           StalledReaderCase{"Both", {"-i", "-t"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionEnds, ToolsSharingOneInputEachEndWithTheirProcess) {
  // The writer sends bursts once every process runs and then holds the pipe
  // open: the tools take turns at each burst, and at its end more of them
  // are woken than there is left to read. Each process reads its input for
  // a while and ends. (A background job's fd 0 is /dev/null unless given.)
  const std::string ready = root_ + "/ready-";
  const std::vector<std::string> numbers{"1", "2", "3", "4"};
  std::string tools;
  std::string allReady = "true";
  for (const std::string& number : numbers) {
    tools += mirnCommand({"app", "exec", "-i", "web", "--", "sh", "-c",
                          "touch " + ready + number + "; exec timeout 3 cat >/dev/null"}) +
             " <&3 & ";
    allReady += " && [ -e " + ready + number + " ]";
  }
  startInBackground("sh -c 'echo $$ > " + root_ + "/writer.pid; until " + allReady +
                    "; do sleep 0.05; done; for burst in 1 2 3; do head -c 1000000 /dev/zero; sleep 0.2; done; "
                    "exec sleep 1000' | { exec 3<&0; " +
                    tools + "wait; touch " + root_ + "/ended; }");
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("writer.pid"); }));
  EXPECT_TRUE(wire::testing::eventually([&] { return exists("ended"); }))
      << "a tool waited for the end of its input after its process had ended";
}

}  // namespace
}  // namespace mirn::cli::testing
