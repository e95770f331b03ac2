// The output of one container of one instance: a text file with one line per
// output line, the most recent lines in memory for tail reads (at most 1000
// and 1 MiB of them), and live subscribers that receive every new line.
// A subscriber that falls more than kMaxFollowerLagBytes behind has its stream
// ended as overrun, so neither the container nor the other subscribers wait
// for it. Once the log can grow no more (its container's output ended, a new
// boot has a log of its own, or its instance was removed), end() finishes
// every subscriber's stream and every later one at once, so no follower waits
// for lines that never come.
//
// Files lie in `<caches>/software.quorvantic.Mirn/logs/<instance id>/<container
// name>.log`, whatever the data root, and survive restarts: opening an
// existing file continues it. Below the cache folder nothing is reached
// through a link: `logs/` and the instance's folder are made and opened one
// part at a time from the cache folder's descriptor, the file from its
// folder's, which the log holds, so a link put at any of them fails the
// opening naming it and nothing it leads to is made, emptied or written.
// Every line is written with one line feed; each append (one line, or a
// batch of them) is flushed to storage at once. Lines
// that cannot be written still reach memory and the subscribers; the file
// keeps only whole lines and gets a marker where lines are missing once it
// can be written again (LogFileAppender), and the process's log names the
// file and the error once per run of lost lines and says how many. A read
// answers at most kMaxReadBytes, the newest lines, so the answer fits one
// reply of the API however large the file grew.
//
// A log is an actor: its operations run one at a time on a strand of the
// worker pool (their file I/O never blocks the caller's event loop) and are
// awaited. The log must outlive the operations awaited on it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logic/log_file_appender.h"
#include "platform/async_stream.h"
#include "platform/logger.h"
#include "platform/own_folder.h"
#include "platform/stream_broadcaster.h"
#include "platform/unique_fd.h"

namespace mirn {

class ContainerLog {
 public:
  static constexpr std::size_t kMaxRecentLines = 1000;
  static constexpr std::size_t kMaxRecentBytes = 1024 * 1024;
  // The lines of a read joined by line feeds take at most this many bytes:
  // what fits one message of the 4 MiB a gRPC client takes by default, with
  // room for the message's own fields.
  static constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024 - 1024;
  // What one subscriber may have not taken yet, each line counted with its
  // string's size and its string.
  static constexpr std::size_t kMaxFollowerLagBytes = 4 * 1024 * 1024;
  static BufferBound<std::string> followerBound();

  // The user's cache folder of the program ("software.quorvantic.Mirn" in
  // the user's caches), made when missing and resolved.
  static OwnFolder cacheFolder();
  // The folder of an instance's logs in the user's cache folder or in
  // `cache`; nothing is created. An id that is not one path component fails
  // as the constructor does.
  static std::filesystem::path logsDirectory(std::string_view instanceId);
  static std::filesystem::path logsDirectory(const OwnFolder& cache, std::string_view instanceId);

  // Creates the folder and the file when missing and reads the lines already
  // there, one block at a time (a file that cannot be read or is not UTF-8
  // counts as empty). Blocks.
  // Throws std::invalid_argument for an instance id or container name that
  // cannot name one folder or file (empty, ".", "..", or holding "/" or NUL),
  // before touching the file system; std::system_error when the folder cannot
  // be made or the file cannot be opened for appending (OwnFolderError
  // naming a link in the way: "<path> is a symbolic link, not a folder").
  ContainerLog(const OwnFolder& cache, const std::string& instanceId, const std::string& containerName);
  // The same in cacheFolder().
  ContainerLog(const std::string& instanceId, const std::string& containerName);
  ContainerLog(const ContainerLog&) = delete;
  ContainerLog& operator=(const ContainerLog&) = delete;

  // Writes `line` and a line feed (a failed write loses the line from the
  // file alone, as above), counts it, keeps it in memory and hands it to
  // every subscriber.
  asio::awaitable<void> append(std::string line);
  // Appends every line of `lines` in order as append() does, with one write
  // and one flush to storage for all of them.
  asio::awaitable<void> appendLines(std::vector<std::string> lines);
  // The engine's own last line on this log's boot (how its container
  // ended), appended as append() does, also once the log has ended (its
  // output ends as the container does, at about the same time): reads show
  // it, subscribers whose streams have ended do not get it. Only for the log
  // of the boot that still runs under its container's name.
  asio::awaitable<void> appendClosingLine(std::string line);
  // The last `tail` lines, oldest first: from memory when it holds that many,
  // else from the end of the file; every line of the file when `tail` is not
  // positive. Either way only the newest lines that fit kMaxReadBytes. When
  // the file cannot be read, the lines held in memory.
  asio::awaitable<std::vector<std::string>> read(std::int64_t tail);
  // Every line appended after this call, in append order. Ends with clear()
  // and end(), at once after end(); ends as overrun when the subscriber falls
  // behind followerBound().
  asio::awaitable<AsyncStream<std::string>> subscribe();
  // Lines counted since opening: those in the file then, plus one per append.
  asio::awaitable<std::int64_t> count();
  const std::filesystem::path& path() const { return logPath_; }
  // The subscribers whose streams have not ended.
  std::size_t subscriberCount() const { return subscribers_.subscriberCount(); }
  // Ends every subscriber's stream, empties the file and restarts the count.
  asio::awaitable<void> clear();
  // Ends every subscriber's stream after the lines appended before, and
  // every later subscription at once. The log then takes no more lines: a
  // late line of a boot whose log was replaced does not reach the new boot's
  // file. Reads go on.
  asio::awaitable<void> end();

 private:
  std::vector<std::string> readTail(std::int64_t tail) const;
  void keepRecent(std::string line);
  // Writes `lines` to the file and logs where a run of lost lines begins
  // and ends.
  void writeToFile(const std::vector<std::string>& lines);

  asio::strand<asio::thread_pool::executor_type> strand_;
  // The instance's folder of logs as it was opened, and the file's name in it.
  OwnFolder folder_;
  std::string fileName_;
  std::filesystem::path logPath_;
  // Absent when reopening after clear() failed.
  UniqueFd file_;
  LogFileAppender appender_;
  Logger logger_{"software.quorvantic.Mirn", "ContainerLog"};
  StreamBroadcaster<std::string> subscribers_;
  // Whether end() ran: appends are dropped and a subscription ends at once.
  bool ended_ = false;
  std::int64_t lineCount_ = 0;
  std::deque<std::string> recentLines_;
  // The bytes of `recentLines_`.
  std::size_t recentBytes_ = 0;
};

}  // namespace mirn
