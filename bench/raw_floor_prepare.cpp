// Gets the raw crun floor (raw_crun_cycle.sh) ready for an image in a
// registry reached over plain HTTP: pulls it, makes its ext4 snapshot with the
// runtime's own unpacker, and writes the config.json running COMMAND in the
// network namespace NETNS. Leaves <work>/snapshot.ext4 and <work>/config.json
// and prints the cgroup folder the floor's containers are made below, which
// outlives them: whoever runs the floor removes it in every hierarchy.
//
// Usage: raw_floor_prepare WORK REFERENCE NETNS COMMAND [ARGS...]
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "raw_config.h"
#include "platform/own_folder.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/oci_image_store.h"

int main(int argc, char** argv) {
  using namespace mirn;
  namespace fs = std::filesystem;
  if (argc < 5) {
    std::fprintf(stderr, "usage: raw_floor_prepare WORK REFERENCE NETNS COMMAND [ARGS...]\n");
    return 64;
  }
  try {
    const fs::path work = fs::absolute(argv[1]);
    const std::string reference = argv[2];
    const std::string netns = argv[3];
    const std::vector<std::string> command(argv + 4, argv + argc);

    runtime::OciImageStore store(work / "images",
                                 std::make_shared<runtime::ContentStore>(work / "images" / "content"));
    const auto record = store.pull(reference, std::nullopt, true);
    runtime::Ext4Unpacker(512ull * 1024 * 1024 * 1024)
        .unpack(record, runtime::Platform::host(), OwnFolder::resolve(work), "snapshot.ext4");
    fs::remove_all(work / "images");

    const runtime::ContainerHost host((work / "data").string(), {});
    if (!host.initProgram()) throw std::runtime_error("catatonit is missing");
    bench::writeRawConfig(host, work, netns, command);
    std::printf("%s\n", host.engineCgroupParent().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "raw_floor_prepare: %s\n", error.what());
    return 1;
  }
}
