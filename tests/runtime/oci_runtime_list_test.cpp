#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/linux/oci_runtime_cli.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;

// The runtime's list is read as containers only when it is one: what the
// real runtimes answer for none (crun an empty list, runc null) is none;
// any other answer fails naming the runtime, never reads as no container.
TEST(OciRuntimeList, ReadsTheRuntimesAnswerOrFailsNamingIt) {
  std::string pattern = (fs::temp_directory_path() / "mirn-oci-list-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  fs::create_directories(folder / "state");
  // A runtime that answers what the row says, whatever it is asked.
  const fs::path runtime = folder / "crun";
  std::ofstream(runtime) << "#!/bin/sh\ncat " << (folder / "answer").string() << "\n";
  fs::permissions(runtime, fs::perms::owner_all);
  const OciRuntimeCli cli(runtime.string(), OciRuntimeKind::crun, (folder / "state").string());

  struct Row {
    std::string answer;
    // The ids read; none when the answer must fail.
    std::optional<std::vector<std::string>> ids;
  };
  const Row rows[] = {
      {"[\n\n]\n", std::vector<std::string>{}},
      {"null\n", std::vector<std::string>{}},
      {R"([{"id":"m1","pid":12,"status":"running"},{"id":"m2","pid":0,"status":"stopped"}])",
       std::vector<std::string>{"m1", "m2"}},
      {"crun answers no JSON\n", std::nullopt},
      {"", std::nullopt},
      {R"({"id":"m1"})", std::nullopt},
      {R"([{"pid":12}])", std::nullopt},
      {R"([{"id":7}])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    std::ofstream(folder / "answer", std::ios::trunc) << row.answer;
    if (row.ids) {
      EXPECT_EQ(cli.list(), *row.ids);
      continue;
    }
    try {
      const std::vector<std::string> ids = cli.list();
      ADD_FAILURE() << "read as " << ids.size() << " containers";
    } catch (const RuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find("crun list answered what is no list of containers"), std::string::npos)
          << error.what();
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace mirn::runtime
