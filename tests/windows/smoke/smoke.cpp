// Every library of the Windows build linked into one program and used once, run under Wine.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "smoke.pb.h"

namespace {

TEST(WindowsLibraries, CurlSpeaksHttpsThroughOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  ASSERT_NE(info->ssl_version, nullptr);
  // Ten characters are exactly the length of "OpenSSL/3.", so "OpenSSL/3.0.2" passes while another
  // major version or TLS backend fails.
  EXPECT_EQ(std::string_view(info->ssl_version).substr(0, 10), "OpenSSL/3.");
  bool https = false;
  // The protocol list ends with a null pointer, and wrapping each entry in a string_view compares
  // its characters rather than its address.
  for (const char* const* p = info->protocols; *p != nullptr; ++p) https = https || std::string_view(*p) == "https";
  EXPECT_TRUE(https);
}

TEST(WindowsLibraries, OpenSslDigestsAbc) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  // EVP_Digest sets size to 32 for SHA-256, so the unused tail of the larger buffer stays out of
  // the hex text.
  for (unsigned int i = 0; i < size; ++i) {
    // Two hex digits plus the terminating null that snprintf writes.
    std::array<char, 3> byte{};
    std::snprintf(byte.data(), byte.size(), "%02x", digest[i]);
    hex += byte.data();
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WindowsLibraries, ProtobufRoundTrip) {
  zentu::smoke::Sample sample;
  sample.set_name("minute");
  sample.add_values(1.5);
  sample.add_values(-2.25);
  zentu::smoke::Sample back;
  ASSERT_TRUE(back.ParseFromString(sample.SerializeAsString()));
  EXPECT_EQ(back.name(), "minute");
  // Stops the test before values(1) could index past the end.
  ASSERT_EQ(back.values_size(), 2);
  EXPECT_EQ(back.values(1), -2.25);
}

TEST(WindowsLibraries, JsonRoundTrip) {
  const auto doc = nlohmann::json::parse(R"({"drive":"E:\\TeslaCam","clips":[1,2]})");
  EXPECT_EQ(doc.at("drive").get<std::string>(), "E:\\TeslaCam");
  EXPECT_EQ(doc.dump(), R"({"clips":[1,2],"drive":"E:\\TeslaCam"})");
}

// A loopback request on Winsock, with the server on a std::thread (POSIX-threads runtime).
TEST(WindowsLibraries, HttplibServesLoopback) {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  // A failed bind must leave the test before the thread exists, because destroying a joinable
  // std::thread terminates the program.
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  // stop() only ends a server that is already running.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/ping");
  // Stop and join come before the assertions, since a failing ASSERT_TRUE returns at once and
  // would leave the thread joinable.
  server.stop();
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "pong");
}

}  // namespace
