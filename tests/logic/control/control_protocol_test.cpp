/*
 * Pins down the control protocol's wire format and the choice of the folder for its socket. A
 * message is JSON text with file descriptors beside it; decoding turns it into a request that owns
 * the descriptors, or into a refusal that closes them and names a reason. Replies are encoded from
 * typed values and read back into them. The path tests steer the choice through environment
 * variables and folders of differing mode and owner, and they expect different results for root,
 * which can fall back to /run, and for other users, who are refused.
 */
#include "logic/control/control_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/private_directory.h"
#include "scoped_environment.h"
#include "test_folder.h"

namespace mirn::control {
namespace {

// Each element is a descriptor of its own on the same device, so tests can tell them apart by
// number.
std::vector<UniqueFd> openDescriptors(std::size_t count) {
  std::vector<UniqueFd> fds;
  for (std::size_t index = 0; index < count; ++index) fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fds;
}

// fcntl fails for a number that isn't open. Numbers are reused, so the answer means something only
// while nothing else has been opened since the descriptor was closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct RefusalCase {
  const char* name;
  std::string data;
  std::size_t descriptors;
  // The id the refusal must carry, null when the message has no usable one.
  Json id;
  std::string reason;
  // Set when the receiver could not take in the whole text, whatever the text looks like.
  bool dataTruncated = false;
  bool descriptorsTruncated = false;
};

class RequestRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RequestRefusal, NamesTheReasonAndClosesTheDescriptors) {
  const RefusalCase& c = GetParam();
  ReceivedMessage message{c.data, openDescriptors(c.descriptors), c.dataTruncated, c.descriptorsTruncated};
  // The numbers are noted before the message is moved away, since afterwards its descriptors can't
  // be asked for them.
  std::vector<int> numbers;
  for (const UniqueFd& fd : message.fds) numbers.push_back(fd.get());

  const auto decoded = decodeRequest(std::move(message));
  ASSERT_TRUE(std::holds_alternative<Refusal>(decoded));
  EXPECT_EQ(std::get<Refusal>(decoded).id, c.id);
  EXPECT_EQ(std::get<Refusal>(decoded).reason, c.reason);
  // The decoded refusal is still alive here, so one that merely held on to the descriptors would
  // fail this check.
  for (int fd : numbers) EXPECT_FALSE(isOpen(fd)) << fd;
}

// Left without its closing brace: a case appends an fds member and the brace, or the brace alone.
const std::string kCreate =
    R"({"id":4,"method":"createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:",)"
    R"("params":{"instanceId":"i","containerName":"web","command":["sh"],"terminal":false})";

// A message without a usable id is refused with a null id; once the id is readable, as in
// MethodNotText, it is returned. Numbers are tested just outside their range: 65536 is one above
// the largest width, 2147483648 and -2147483649 lie one beyond a signed 32-bit signal. Truncated
// is complete JSON and is refused for its flag alone. In TooManyDescriptors three names match
// three descriptors, and again the flag decides. The names must match the descriptors in number,
// be known and not repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRefusal,
    ::testing::Values(
        RefusalCase{"NotJson", "ping", 0, nullptr, "Malformed message"},
        RefusalCase{"NotAnObject", R"([1])", 0, nullptr, "Malformed message"},
        RefusalCase{"NoId", R"({"method":"pingWithReply:"})", 0, nullptr, "Malformed message"},
        RefusalCase{"BoolId", R"({"id":true,"method":"pingWithReply:"})", 0, nullptr, "Malformed message"},
        RefusalCase{"BadUtf8", "{\"id\":1,\"method\":\"pingWithReply:\xff\"}", 1, nullptr, "Malformed message"},
        RefusalCase{"Truncated", R"({"id":1,"method":"pingWithReply:"})", 0, nullptr, "Malformed message", true},
        RefusalCase{"MethodNotText", R"({"id":2,"method":5})", 0, 2, "Malformed message"},
        RefusalCase{"UnknownMethod", R"({"id":"a","method":"reboot"})", 2, "a", "Unknown method: reboot"},
        RefusalCase{"ParamsNotObject", R"({"id":1,"method":"pingWithReply:","params":[]})", 0, 1,
                    "Invalid parameter: params"},
        RefusalCase{"MissingPrefix", R"({"id":1,"method":"configureWithMirnPrefix:reply:"})", 0, 1,
                    "Invalid parameter: mirnPrefix"},
        RefusalCase{"PrefixNotText", R"({"id":1,"method":"configureWithMirnPrefix:reply:","params":{"mirnPrefix":3}})",
                    0, 1, "Invalid parameter: mirnPrefix"},
        RefusalCase{
            "CommandWithNumber",
            R"({"id":1,"method":"createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:",)"
            R"("params":{"instanceId":"i","containerName":"web","command":["sh",1],"terminal":false}})",
            0, 1, "Invalid parameter: command"},
        RefusalCase{
            "TerminalNotBool",
            R"({"id":1,"method":"createProcessWithInstanceId:containerName:command:terminal:stdin:stdout:stderr:reply:",)"
            R"("params":{"instanceId":"i","containerName":"web","command":["sh"],"terminal":"yes"}})",
            0, 1, "Invalid parameter: terminal"},
        RefusalCase{"WidthTooLarge",
                    R"({"id":1,"method":"resizeProcessWithProcessId:width:height:reply:",)"
                    R"("params":{"processId":"p","width":65536,"height":24}})",
                    0, 1, "Invalid parameter: width"},
        RefusalCase{"HeightNegative",
                    R"({"id":1,"method":"resizeProcessWithProcessId:width:height:reply:",)"
                    R"("params":{"processId":"p","width":80,"height":-1}})",
                    0, 1, "Invalid parameter: height"},
        RefusalCase{"WidthFraction",
                    R"({"id":1,"method":"resizeProcessWithProcessId:width:height:reply:",)"
                    R"("params":{"processId":"p","width":80.5,"height":24}})",
                    0, 1, "Invalid parameter: width"},
        RefusalCase{
            "SignalBeyondInt32",
            R"({"id":1,"method":"killProcessWithProcessId:signal:reply:","params":{"processId":"p","signal":2147483648}})",
            0, 1, "Invalid parameter: signal"},
        RefusalCase{
            "SignalBelowInt32",
            R"({"id":1,"method":"killProcessWithProcessId:signal:reply:","params":{"processId":"p","signal":-2147483649}})",
            0, 1, "Invalid parameter: signal"},
        RefusalCase{"MissingProcessId", R"({"id":1,"method":"waitProcessWithProcessId:reply:","params":{}})", 0, 1,
                    "Invalid parameter: processId"},
        RefusalCase{"DescriptorsOnPing", R"({"id":1,"method":"pingWithReply:"})", 1, 1, "Descriptors do not match fds"},
        RefusalCase{"FewerNamesThanDescriptors", kCreate + R"(,"fds":["stdin"]})", 2, 4,
                    "Descriptors do not match fds"},
        RefusalCase{"MoreNamesThanDescriptors", kCreate + R"(,"fds":["stdin","stdout"]})", 1, 4,
                    "Descriptors do not match fds"},
        RefusalCase{"NameTwice", kCreate + R"(,"fds":["stdin","stdin"]})", 2, 4, "Descriptors do not match fds"},
        RefusalCase{"UnknownName", kCreate + R"(,"fds":["tty"]})", 1, 4, "Descriptors do not match fds"},
        RefusalCase{"DescriptorsWithoutNames", kCreate + "}", 1, 4, "Descriptors do not match fds"},
        RefusalCase{"TooManyDescriptors", kCreate + R"(,"fds":["stdin","stdout","stderr"]})", 3, 4,
                    "Descriptors do not match fds", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestDecoding, PingWithoutParamsAndUnknownMembers) {
  // A missing params member and an unknown one such as extra are both accepted.
  const auto decoded = decodeRequest({R"({"id":"x-1","method":"pingWithReply:","extra":true})", {}});
  ASSERT_TRUE(std::holds_alternative<Request>(decoded));
  EXPECT_EQ(std::get<Request>(decoded).id, "x-1");
  EXPECT_TRUE(std::holds_alternative<PingRequest>(std::get<Request>(decoded).body));
}

TEST(RequestDecoding, CreateHandsDescriptorsToTheNamedStreams) {
  std::vector<UniqueFd> fds = openDescriptors(2);
  const int first = fds[0].get();
  const int second = fds[1].get();
  // Names and descriptors are paired by position. As stdout is named first, the first descriptor
  // becomes standard output, even though stdin comes first in the method's name.
  auto decoded = decodeRequest({kCreate + R"(,"fds":["stdout","stdin"]})", std::move(fds)});
  ASSERT_TRUE(std::holds_alternative<Request>(decoded));
  auto& request = std::get<CreateProcessRequest>(std::get<Request>(decoded).body);
  EXPECT_EQ(request.command, std::vector<std::string>{"sh"});
  EXPECT_EQ(request.streams.standardOutput.get(), first);
  EXPECT_EQ(request.streams.standardInput.get(), second);
  // A stream that isn't named stays without a descriptor, and that is no error.
  EXPECT_FALSE(request.streams.standardError.valid());
}

TEST(RequestDecoding, RoundTripsEveryMethod) {
  // The bodies are added one at a time because the create request owns a descriptor and has to be
  // moved in.
  std::vector<RequestBody> bodies;
  bodies.emplace_back(ConfigureRequest{"/data/root"});
  bodies.emplace_back(PingRequest{});
  bodies.emplace_back(StartProcessRequest{"P"});
  bodies.emplace_back(WaitProcessRequest{"P"});
  // The width is the largest accepted value and the height the smallest.
  bodies.emplace_back(ResizeProcessRequest{"P", 65535, 0});
  // Written as a subtraction because 2147483648 doesn't fit an int; the result is the lowest
  // 32-bit value.
  bodies.emplace_back(KillProcessRequest{"P", -2147483647 - 1});
  CreateProcessRequest create{"i", "web", {"sh", "-c", "true"}, true, {}};
  create.streams.standardError = std::move(openDescriptors(1)[0]);
  bodies.emplace_back(std::move(create));

  for (const RequestBody& body : bodies) {
    const EncodedRequest encoded = encodeRequest(12, body);
    std::vector<UniqueFd> fds;
    // The encoded request lists plain numbers that still belong to body. The decoder takes
    // ownership of what it gets, so it receives duplicates; otherwise the same descriptor would be
    // closed twice.
    for (int fd : encoded.fds) fds.emplace_back(::dup(fd));
    auto decoded = decodeRequest({encoded.data, std::move(fds)});
    ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << encoded.data;
    const Request& request = std::get<Request>(decoded);
    EXPECT_EQ(request.id, 12);
    // The variant's index tells which method came back, and a mismatch ends the test before the
    // bytes are compared.
    ASSERT_EQ(request.body.index(), body.index()) << encoded.data;
    // Encoding the decoded request again gives the same bytes.
    EXPECT_EQ(encodeRequest(12, request.body).data, encoded.data);
  }
}

TEST(ReplyCoding, EveryKeyPresentAndInvalidTextReplaced) {
  // An absent value is written as null and its key is kept, so a reader can count on finding it.
  EXPECT_EQ(encodeReply(3, resultJson(PingReply{"/tmp/mirn-1/engine.sock", std::nullopt})),
            R"({"id":3,"result":{"socketPath":"/tmp/mirn-1/engine.sock","error":null}})");
  EXPECT_EQ(encodeReply("a", resultJson(WaitProcessReply{1, "Process 'x' not found"})),
            R"({"id":"a","result":{"exitCode":1,"error":"Process 'x' not found"}})");
  // The byte \xff can't appear in JSON text. It is replaced by U+FFFD, the three bytes EF BF BD,
  // so the error still gets through.
  EXPECT_EQ(encodeReply(1, resultJson(ErrorReply{"bad \xff byte"})),
            "{\"id\":1,\"result\":{\"error\":\"bad \xEF\xBF\xBD byte\"}}");
  EXPECT_EQ(encodeRefusal(nullptr, "Malformed message"), R"({"id":null,"refused":"Malformed message"})");

  // The typed readers undo resultJson() and give back the values that went in.
  EXPECT_EQ(pingResult(resultJson(PingReply{std::nullopt, "x"})).error, "x");
  EXPECT_EQ(createProcessResult(resultJson(CreateProcessReply{"P", std::nullopt})).processId, "P");
  EXPECT_EQ(waitProcessResult(resultJson(WaitProcessReply{3, std::nullopt})).exitCode, 3);
  EXPECT_TRUE(configureResult(resultJson(true)));
  // The object has no error key. A missing key is a failure, unlike a key that holds null.
  EXPECT_THROW(pingResult(Json{{"socketPath", nullptr}}), std::runtime_error);
}

struct PathCase {
  const char* name;
  // A path given explicitly takes precedence over both folders.
  std::optional<std::string> option;
  // "<runtime>" stands for a private runtime folder, "<group>" for one that
  // group may write, "<others>" for another user's.
  std::optional<std::string> runtimeDirectory;
  // True points TMPDIR at /tmp, false at a fresh private folder.
  bool sharedTemporaryFolder;
  // "<tmp>" stands for a private temporary folder, "<runtime>" for the
  // private runtime folder, "<shared>" for the private base a shared
  // temporary folder gives way to: /run for root, none (a refusal) for any
  // other user.
  std::string expected;
};

class ControlSocketPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ControlSocketPath, FollowsTheOptionThenAPrivateRuntimeFolder) {
  const PathCase& c = GetParam();
  const testing::TestFolder privateFolder;  // 0700, as mkdtemp makes it
  const testing::TestFolder runtimeFolder;
  const testing::TestFolder groupFolder;
  std::filesystem::permissions(groupFolder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
  // Root's folder to any other user; root sees one handed to nobody.
  const testing::TestFolder othersFolder;
  std::string others = "/";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(othersFolder.path().c_str(), 65534, 65534), 0);
    others = othersFolder.path().string();
  }
  // Replaces a mark at the start of the text and keeps the rest, so <runtime>/missing names a path
  // inside the real runtime folder. Text without one of these marks comes back unchanged,
  // including the marks handled further down.
  auto placed = [&](std::string text) {
    for (const auto& [mark, folder] : {std::pair<std::string, std::string>{"<runtime>", runtimeFolder.path().string()},
                                       {"<group>", groupFolder.path().string()},
                                       {"<others>", others}}) {
      if (text.starts_with(mark)) return folder + text.substr(mark.size());
    }
    return text;
  };
  const std::string temporaryFolder = c.sharedTemporaryFolder ? "/tmp" : privateFolder.path().string();
  testing::ScopedEnvironment tmp("TMPDIR", temporaryFolder);
  testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", placed(c.runtimeDirectory.value_or("")));
  // The scoped variable is set to some text in any case, so an unset variable needs this further
  // step. Unset and empty are separate cases in the table.
  if (!c.runtimeDirectory) ::unsetenv("XDG_RUNTIME_DIR");
  std::string expected = placed(c.expected);
  // The fallback folder carries the user's id: for user 1000 it is /mirn-control-1000 below the
  // chosen base.
  const std::string folder = "/mirn-control-" + std::to_string(::getuid());
  // The five characters of the mark are cut off. A relative option is thus expected below the
  // current folder.
  if (expected.starts_with("<cwd>")) expected = std::filesystem::current_path().string() + expected.substr(5);
  if (expected.starts_with("<tmp>")) expected = temporaryFolder + folder + expected.substr(5);
  // Nobody else can make a folder in /run; another user has no private
  // folder left for the socket.
  if (expected.starts_with("<shared>")) {
    // For an ordinary user the refusal is the whole expectation, so there is no path left to
    // compare.
    if (::geteuid() != 0) {
      EXPECT_THROW(controlSocketPath(c.option), SocketDirectoryError);
      return;
    }
    // Eight is the length of the <shared> mark.
    expected = "/run" + folder + expected.substr(8);
  }
  EXPECT_EQ(controlSocketPath(c.option).string(), expected);
}

// The option wins even over a usable runtime folder. A private runtime folder holds the socket
// directly, while the temporary folder and /run get a subfolder for the user. A runtime folder
// that is relative, empty, missing, writable by the group or owned by someone else is passed over,
// and what follows depends on the temporary folder: a private one is used, a shared one gives way
// to <shared>.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSocketPath,
    ::testing::Values(
        PathCase{"Option", "/x/control.sock", "<runtime>", true, "/x/control.sock"},
        PathCase{"RelativeOption", "control.sock", std::nullopt, true, "<cwd>/control.sock"},
        PathCase{"RuntimeFolder", std::nullopt, "<runtime>", true,
                 "<runtime>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"RuntimeFolderGroupMayWrite", std::nullopt, "<group>", true,
                 "<shared>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"RuntimeFolderOfAnotherUser", std::nullopt, "<others>", true,
                 "<shared>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"MissingRuntimeFolder", std::nullopt, "<runtime>/missing", true,
                 "<shared>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"RuntimeFolderGroupMayWriteAndAPrivateTemporaryFolder", std::nullopt, "<group>", false,
                 "<tmp>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"RelativeRuntimeFolder", std::nullopt, "run/user", false,
                 "<tmp>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"EmptyRuntimeFolder", std::nullopt, "", false, "<tmp>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"NoRuntimeFolder", std::nullopt, std::nullopt, false,
                 "<tmp>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"SharedTemporaryFolder", std::nullopt, std::nullopt, true,
                 "<shared>/software.quorvantic.Mirn.XPCService.sock"},
        PathCase{"SharedTemporaryFolderAndRelativeRuntimeFolder", std::nullopt, "run/user", true,
                 "<shared>/software.quorvantic.Mirn.XPCService.sock"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base of the engine's mirn-<pid> and of the control socket's folder:
// the first of the temporary folder and the runtime folder that no other user
// can write, by owner or by mode; /run for root when neither is, a refusal
// for any other user.
TEST(PrivateSocketBase, TakesTheFirstFolderNoOtherUserMayWrite) {
  const uid_t self = ::geteuid();
  const testing::TestFolder privateFolder;  // 0700, as mkdtemp makes it
  const testing::TestFolder readableFolder;
  // Others may read and enter this folder but not write to it, and that is enough to be accepted
  // as a base.
  std::filesystem::permissions(readableFolder.path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
  const testing::TestFolder groupFolder;
  std::filesystem::permissions(groupFolder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
  const testing::TestFolder sharedFolder;
  // Modelled on a typical /tmp. The sticky bit keeps users from deleting each other's entries, but
  // anyone can still create new ones, so the folder doesn't count as private.
  std::filesystem::permissions(sharedFolder.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  // Another user's 0700 folder: one handed to nobody seen by root (when the
  // test is not root, its own folders are another user's to root anyway).
  // User 7 sees every folder of the test as another user's.
  const testing::TestFolder othersFolder;
  // Only root can give a folder away.
  if (self == 0) {
    ASSERT_EQ(::chown(othersFolder.path().c_str(), 65534, 65534), 0);
  }
  const std::filesystem::path missing = privateFolder.path() / "missing";
  struct Case {
    const char* name;
    std::filesystem::path temporaryFolder;
    std::optional<std::string> runtimeDirectory;
    // The user is passed as an argument, so the cases for ids 0 and 7 can be checked without
    // running as either.
    uid_t uid;
    // The base, or the folder a refusal names.
    std::filesystem::path expected;
    // When set, expected names the folder in the error instead of the base.
    bool refused = false;
  };
  // Here the temporary folder is tried first, so the 0700 folder is chosen although a runtime
  // folder is set. If both fail, id 0 gets /run, and id 7 gets an error that names the runtime
  // folder if one was given, otherwise the temporary folder. For example, a shared temporary
  // folder with a missing runtime folder names the missing one. A relative runtime folder is
  // passed over.
  const Case cases[] = {
      {"own, 0700", privateFolder.path(), groupFolder.path().string(), self, privateFolder.path()},
      {"own, 0755", readableFolder.path(), groupFolder.path().string(), self, readableFolder.path()},
      {"own, group may write, a private runtime folder", groupFolder.path(), readableFolder.path().string(), self,
       readableFolder.path()},
      {"shared, a private runtime folder", sharedFolder.path(), privateFolder.path().string(), self,
       privateFolder.path()},
      {"missing, a private runtime folder", missing, privateFolder.path().string(), self, privateFolder.path()},
      {"group may write, root without a runtime folder", groupFolder.path(), std::nullopt, 0, "/run"},
      {"another user's, root without a runtime folder", othersFolder.path(), std::nullopt, 0, "/run"},
      {"shared, root without one", sharedFolder.path(), std::nullopt, 0, "/run"},
      {"shared, root with a relative one", sharedFolder.path(), "run/user/0", 0, "/run"},
      {"missing, root without a runtime folder", missing, std::nullopt, 0, "/run"},
      // The runtime folder passes the same check: another user's, as
      // `sudo -E` keeps it, one that group may write, or one that is missing.
      {"shared, root with another user's runtime folder", sharedFolder.path(), othersFolder.path().string(), 0,
       "/run"},
      {"shared, root with a runtime folder group may write", sharedFolder.path(), groupFolder.path().string(), 0,
       "/run"},
      {"shared, root with a missing runtime folder", sharedFolder.path(), missing.string(), 0, "/run"},
      {"shared, a user with another user's runtime folder", sharedFolder.path(), privateFolder.path().string(), 7,
       privateFolder.path(), true},
      {"shared, a user with a runtime folder group may write", sharedFolder.path(), groupFolder.path().string(), 7,
       groupFolder.path(), true},
      {"shared, a user with a missing runtime folder", sharedFolder.path(), missing.string(), 7, missing, true},
      {"another user's, a user without a runtime folder", privateFolder.path(), std::nullopt, 7,
       privateFolder.path(), true},
      {"shared, a user without one", sharedFolder.path(), std::nullopt, 7, sharedFolder.path(), true},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtimeDirectory.value_or(""));
    // Cases without a runtime folder need the variable gone, not empty.
    if (!c.runtimeDirectory) ::unsetenv("XDG_RUNTIME_DIR");
    if (!c.refused) {
      EXPECT_EQ(privateSocketBase(c.temporaryFolder, c.uid), c.expected) << c.name;
      continue;
    }
    try {
      // Reached only when a refusal was expected, so returning any base is reported as a failure
      // along with the path.
      const std::filesystem::path base = privateSocketBase(c.temporaryFolder, c.uid);
      ADD_FAILURE() << c.name << ": " << base;
    } catch (const SocketDirectoryError& error) {
      EXPECT_EQ(std::string(error.what()), "Socket directory " + c.expected.string() + " is not private") << c.name;
    }
  }
}

TEST(Selectors, EachMethodHasOne) {
  for (const Method method : {Method::configure, Method::ping, Method::createProcess, Method::startProcess,
                              Method::waitProcess, Method::resizeProcess, Method::killProcess}) {
    // The way there and back must end at the same method. Two methods sharing a selector could not
    // both pass, since the text maps back to just one of them.
    EXPECT_EQ(methodForSelector(selector(method)), method);
  }
  // Lacks the final colon: a selector has to match in full.
  EXPECT_EQ(methodForSelector("pingWithReply"), std::nullopt);
}

}  // namespace
}  // namespace mirn::control
