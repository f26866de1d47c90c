/*
 * Checks how file extensions map to content types and how a local HTTP server delivers a folder
 * with them. The first test works on a table of its own, while the later ones that look at types
 * go through a table shared by the whole process, so they reload it before relying on its
 * contents. The server tests fill a temporary folder, start a PageServer on it and send real
 * requests with an httplib client, comparing status, headers and body.
 */
#include "platform/webview_page_server.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/webview_host.h"
#include "support/test_env.h"

namespace {

using platform::webview::ContentTypes;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ContentTypes, PlatformRegistrationsAreLaidOverTheDefaults) {
  ContentTypes table = platform::webview::default_content_types();
  EXPECT_EQ(table[".js"], "text/javascript");
  EXPECT_EQ(table[".css"], "text/css");
  // One line may register several extensions, which are stored in lower case with a leading dot,
  // so "TXT" becomes ".txt". Text after # is ignored, which is why .css keeps its default, and a
  // type without extensions adds nothing.
  platform::webview::lay_over_mime_types(table,
                                         "# comment js\n"
                                         "text/plain\t\tjs  TXT # trailing css\n"
                                         "application/x-only-type\n"
                                         "\n"
                                         "image/x-new  qqq\n");
  EXPECT_EQ(table[".js"], "text/plain");
  EXPECT_EQ(table[".txt"], "text/plain");
  EXPECT_EQ(table[".css"], "text/css");
  EXPECT_EQ(table[".qqq"], "image/x-new");
}

TEST(ContentTypes, TheProcessTableLoadsOnFirstUseAndKeepsWhatIsSet) {
  TempDir dir;
  write_file(dir.path() / "mime.types", "text/plain js\napplication/x-css CSS\n");
  platform::webview::reload_content_types(dir.path() / "mime.types");
  // Case is ignored on both sides: ".JS" finds the entry made from "js", and ".css" the one made
  // from "CSS".
  EXPECT_EQ(platform::webview::content_type_for(".JS"), "text/plain");
  EXPECT_EQ(platform::webview::content_type_for(".css"), "application/x-css");
  EXPECT_EQ(platform::webview::content_type_for(".nothing"), std::nullopt);
  platform::webview::set_content_type(".js", "text/javascript");
  EXPECT_EQ(platform::webview::content_type_for(".js"), "text/javascript");
  // Reloading from a file that does not exist is no error. It discards the earlier registrations
  // and falls back to the defaults, so .css returns from application/x-css to text/css.
  platform::webview::reload_content_types(dir.path() / "missing.types");
  EXPECT_EQ(platform::webview::content_type_for(".css"), "text/css");
}

TEST(PageServer, ServesTheFolderUncachedWithTheTablesTypes) {
  TempDir dir;
  write_file(dir.path() / "index.html", "<p>hi</p>");
  write_file(dir.path() / "app.js", "export {};");
  write_file(dir.path() / "sub dir" / "style.css", "p{}");
  write_file(dir.path() / "blob.unknownext", "x");
  // This file lies beside the served folder, not in it. Because it really exists, the 404 expected
  // for the "/%2e%2e/" path shows a refusal and not just a missing file.
  write_file(dir.path().parent_path() / (dir.path().filename().string() + "-secret.txt"), "secret");
  // No file has this name, so the table starts from the defaults, whatever an earlier test or the
  // machine registered.
  platform::webview::reload_content_types(dir.path() / "none");
  platform::webview::set_content_type(".js", "text/javascript");

  platform::webview::PageServer server(dir.path());
  // The blank is escaped but the slash between folder and file is kept.
  EXPECT_EQ(server.url_for("sub dir/style.css"),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/sub%20dir/style.css");
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html", "<p>hi</p>"},
      {"/index.html", 200, "text/html", "<p>hi</p>"},
      {"/app.js", 200, "text/javascript", "export {};"},
      {"/sub%20dir/style.css", 200, "text/css", "p{}"},
      {"/blob.unknownext", 200, "application/octet-stream", "x"},
      {"/missing.js", 404, "", ""},
      {"/%2e%2e/" + dir.path().filename().string() + "-secret.txt", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client.Get(c.path);
    // The result is empty when no response arrived, so the test must stop here before it is
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The caching headers are required on the 404 answers too; type and body are compared only for
    // status 200.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(res->get_header_value("Expires"), "0");
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST(PageServer, LinksMayNotLeadOutOfTheFolder) {
  if (platform::os::current_os() == platform::os::Os::windows) {
    GTEST_SKIP() << "the tests make no symbolic links on Windows (Wine cannot make them)";
  }
  TempDir outside;
  write_file(outside.path() / "secret.txt", "secret");
  TempDir dir;
  // The link itself is inside the served folder and its target can be read, so a check of the
  // path's text alone would let this request through.
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "out");
  platform::webview::PageServer server(dir.path());
  httplib::Client client("127.0.0.1", server.port());
  const auto res = client.Get("/out/secret.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
