// The cache of the Windows build's libraries (scripts/windows/build-deps.sh), run for real with
// stand-ins for the Debian package tools: this machine's installed versions, a mirror serving a
// chosen set of source versions (or none, off the network), and no source download at all, so a
// run that would build fails instead. The cache folder must be named by the versions it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// The versions installed here, and the stamp a finished cache of them lists.
const char* const INSTALLED_OPENSSL = "3.0.19-1";
std::string stamp_of(const std::string& openssl) {
  return "openssl " + openssl +
         "\ncurl 7.88.1-10\nprotobuf 3.21.12-3\ncpp-httplib 0.11.4-1\ngoogletest 1.12.1-0.2\nmingw-w64 12.2.0-14\n";
}
std::string key_of(const std::string& openssl) {
  return "openssl-" + openssl + ".curl-7.88.1-10.protobuf-3.21.12-3.httplib-0.11.4-1.gtest-1.12.1-0.2.mingw-12.2.0-14";
}

class WindowsDepsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(mirror());
    const std::string fake = dir_.path().string();
    tool(bin / "dpkg-query", R"(pkg=${*: -1}
case "$pkg" in
  libssl-dev) echo "openssl 3.0.19-1" ;;
  libcurl4-openssl-dev) echo "curl 7.88.1-10" ;;
  libprotobuf-dev) echo "protobuf 3.21.12-3" ;;
  libcpp-httplib-dev) echo "cpp-httplib 0.11.4-1" ;;
  libgtest-dev) printf 1.12.1-0.2 ;;
  g++-mingw-w64-x86-64-posix) printf 12.2.0-14 ;;
  *) exit 1 ;;
esac)");
    tool(bin / "apt-get", "case \" $* \" in\n  *' update '*) [ ! -e '" + fake +
                              "/offline' ] ;;\n  *) echo 'E: no source here' >&2; exit 100 ;;\nesac");
    tool(bin / "apt-cache", "for v in $(cat '" + fake +
                                "/mirror/'\"${*: -1}\" 2>/dev/null); do\n"
                                "  printf 'Package: %s\\nVersion: %s\\n\\n' \"${*: -1}\" \"$v\"\ndone");
    serve("openssl", std::string(INSTALLED_OPENSSL) + " 3.0.11-1");
    serve("curl", "7.88.1-10");
    serve("protobuf", "3.21.12-3");
    serve("cpp-httplib", "0.11.4-1");
  }

  fs::path mirror() const { return dir_.path() / "mirror"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  void serve(const std::string& source, const std::string& versions) { write_file(mirror() / source, versions); }
  void go_offline() { write_file(dir_.path() / "offline", ""); }

  // A finished cache under `name` listing `stamp`.
  void finished_cache(const std::string& name, const std::string& stamp) {
    fs::create_directories(cache() / name / "prefix");
    write_file(cache() / name / "complete", stamp);
  }

  // The script's exit status and the last line it printed.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"bash", std::string(ZENTU_SOURCE_DIR) + "/scripts/windows/build-deps.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    const auto r = testsupport::run_command(argv, {{"PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "")},
                                                   {"ZENTU_WIN_DEPS_CACHE", cache().string()}});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {r.exit_code, out.substr(out.find_last_of('\n') + 1)};
  }

  std::string prefix_of(const std::string& name) const { return (cache() / name / "prefix").string(); }

 private:
  static void tool(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/bash\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

  testsupport::TempDir dir_;
};

TEST_F(WindowsDepsCache, TheFolderIsNamedByTheSourceVersionsTheMirrorGives) {
  struct Case {
    const char* name;
    std::string served;  // the openssl sources the mirror serves
    std::string built;
  };
  const std::vector<Case> cases = {
      {"the installed version is still served", std::string(INSTALLED_OPENSSL) + " 3.0.22-1", INSTALLED_OPENSSL},
      {"the mirror dropped it for later ones", "3.0.20-1 3.0.22-1 3.0.11-1", "3.0.22-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("openssl", c.served);
    EXPECT_EQ(run({"--print-prefix"}), std::make_pair(0, prefix_of(key_of(c.built))));
  }
  // Off the network, the mirror's last answer stands.
  go_offline();
  EXPECT_EQ(run({"--print-prefix"}), std::make_pair(0, prefix_of(key_of("3.0.22-1"))));
}

TEST_F(WindowsDepsCache, OffTheNetworkWithoutAnEarlierAnswerNothingIsNamed) {
  go_offline();
  EXPECT_NE(run({"--print-prefix"}).first, 0);
  EXPECT_NE(run({}).first, 0);
}

TEST_F(WindowsDepsCache, AFinishedCacheIsUsedOnlyWhenItHoldsWhatTheMirrorGives) {
  serve("openssl", "3.0.22-1");
  // Named by the version asked for, holding the one the mirror gives: found by what it holds.
  finished_cache(key_of(INSTALLED_OPENSSL), stamp_of("3.0.22-1"));
  EXPECT_EQ(run({}), std::make_pair(0, prefix_of(key_of(INSTALLED_OPENSSL))));
  EXPECT_EQ(run({"--print-prefix"}), std::make_pair(0, prefix_of(key_of(INSTALLED_OPENSSL))));
  // The mirror moves on: that cache is not taken for the newer version, which is built (and the
  // stand-in mirror has no sources to build from).
  serve("openssl", "3.0.23-1");
  EXPECT_EQ(run({"--print-prefix"}), std::make_pair(0, prefix_of(key_of("3.0.23-1"))));
  EXPECT_NE(run({}).first, 0);
  // Once a cache of it is finished, it is used as it is.
  finished_cache(key_of("3.0.23-1"), stamp_of("3.0.23-1"));
  EXPECT_EQ(run({}), std::make_pair(0, prefix_of(key_of("3.0.23-1"))));
}

}  // namespace
