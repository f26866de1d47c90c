// The artifact download: streamed into updates/<name>.part within its limits, kept under its
// final name only when the signed size and SHA-256 both hold.
#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <system_error>

#include "core/paths.h"
#include "core/updater/internal.h"
#include "util/decimal_integer.h"
#include "util/file.h"
#include "util/path_text.h"

namespace core::updater {
namespace {

// The last "/"-separated segment of the URL before its first "?".
std::string file_name_of(const std::string& url) {
  // The query is cut first, so that a slash inside it is not taken for a separator:
  // host/a/app.dmg?x=1/2 gives app.dmg. A URL path ending in a slash gives an empty name, which
  // download refuses.
  const std::string path = url.substr(0, url.find('?'));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative char values, hence the unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns the number as text in one normal form, so that a value too long for any integer type can
// still be compared without overflow.
std::optional<std::string> _content_length_number(const std::string& raw) {
  const auto number = util::parse_decimal_integer(raw);
  if (!number) return std::nullopt;
  const std::string magnitude = util::without_leading_zeros(number->digits);
  // Minus zero counts as 0. Other negative numbers keep their sign and so never match a signed
  // size, which is at least 1.
  return number->negative && magnitude != "0" ? "-" + magnitude : magnitude;
}

namespace {

// Hashes the download piece by piece. It owns the OpenSSL context, and copying is deleted because
// two owners would free it twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::string& bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finalises the digest, so it is called once, after the last update.
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High four bits first: the byte 0xa7 becomes "a7".
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Owns the open partial file and turns its errors into exceptions. It does not delete the file;
// download does that on failure.
class PartFile {
 public:
  // Write-only, created or truncated, 0600, and never through a symbolic link at its own path.
  explicit PartFile(const std::filesystem::path& path) : path_(path) {
    std::error_code error;
    file_ = util::File::open(path,
                             {.write = true,
                              .create = true,
                              .truncate = true,
                              .follow_links = false,
                              .regular_only = true,
                              .owner_only = true},
                             error);
    if (error) throw std::filesystem::filesystem_error("cannot open the partial download", path, error);
    (void)file_.restrict_to_owner();
  }
  void write(const std::string& bytes) {
    if (const auto error = file_.write_all(bytes))
      throw std::filesystem::filesystem_error("cannot write the partial download", path_, error);
  }
  // Closing is an explicit step because it can report a write error that would go unnoticed in a
  // destructor.
  void close() {
    if (const auto error = file_.close())
      throw std::filesystem::filesystem_error("cannot close the partial download", path_, error);
  }

 private:
  std::filesystem::path path_;
  util::File file_;
};

}  // namespace

// Returns the final path only after size and hash have matched; every other outcome is an
// exception. The deadline limits the whole transfer, the idle timeout a single wait.
std::filesystem::path download(const std::string& url, const std::string& sha256, std::int64_t size,
                               const ProgressFn& on_progress) {
  const auto folder = paths::data_dir() / "updates";
  std::filesystem::create_directories(folder);
  const std::string name = file_name_of(url);
  // The name comes from a signed manifest, but it must still name one plain file in the folder.
  if (name.empty() || name == "." || name == "..") throw UpdateError("artifact URL names no file: " + url);
  const auto dest = folder / util::path_text::from_utf8(name);
  const auto part = folder / util::path_text::from_utf8(name + ".part");
  if (size < 1 || size > MAX_ARTIFACT_BYTES) throw UpdateError("artifact has an invalid signed size");

  Sha256 digest;
  std::int64_t done = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(DOWNLOAD_TIMEOUT);
  try {
    auto response = _open(url, "Corvaz", std::min<Seconds>(DOWNLOAD_IDLE_TIMEOUT, deadline - Clock::now()));
    const auto length = response->header("Content-Length");
    // A missing or empty header is accepted, since the loop below enforces the size anyway; a
    // present one that disagrees stops the download before the partial file is opened.
    if (length && !length->empty()) {
      const auto number = _content_length_number(*length);
      if (!number) throw UpdateError("invalid artifact Content-Length");
      if (*number != std::to_string(size))
        throw UpdateError("artifact Content-Length " + *number + " does not match signed size " + std::to_string(size));
    }
    PartFile file(part);
    const auto expired = [] { return UpdateError("artifact download exceeded its total deadline"); };
    while (true) {
      const Seconds remaining = deadline - Clock::now();
      if (remaining.count() <= 0) throw expired();
      // Set anew for each read, so that a stalled read near the end waits only for the time left:
      // with 5 seconds remaining, at most 5, however long the idle timeout is.
      _set_response_timeout(*response, std::min<Seconds>(DOWNLOAD_IDLE_TIMEOUT, remaining));
      // Asks for one byte more than is due. With size 10 and 10 bytes done it requests 1: an empty
      // read confirms the end, while a byte shows that the body is too long. The request is never
      // zero, as done cannot pass size here.
      const auto want = std::min<std::int64_t>(CHUNK, size - done + 1);
      const std::string chunk = response->read(static_cast<std::size_t>(want));
      if (Clock::now() > deadline) throw expired();
      if (chunk.empty()) break;
      done += static_cast<std::int64_t>(chunk.size());
      // Tested before the write, so no more than the signed size reaches the disk.
      if (done > size) throw UpdateError("artifact exceeded its signed size");
      file.write(chunk);
      digest.update(chunk);
      if (on_progress) on_progress(done, size);
    }
    // Closed before the checks and the rename, so that a late write error still counts as a
    // failure and the file is not renamed while open.
    file.close();
    response.reset();
    // Catches a body that ended early, which the loop itself takes for a normal end.
    if (done != size)
      throw UpdateError("artifact ended at " + std::to_string(done) + " bytes, expected signed size " +
                        std::to_string(size));
    const std::string actual = digest.hex();
    // The signed hash may be in upper case, while hex() yields lower case.
    if (lower(sha256) != actual) throw UpdateError("SHA-256 mismatch: expected " + sha256 + ", got " + actual);
    // Both names are in the same folder, so this is a plain rename without copying, and the final
    // name never shows a partly written download. An earlier file of that name is replaced.
    std::filesystem::rename(part, dest);
  } catch (...) {
    // The file object is already destroyed here, as it lived inside the try block. A failed
    // removal is ignored so that the original exception reaches the caller. This also clears a
    // partial file left by an earlier run when the connection fails.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);  // a link at that path goes, never its target
    throw;
  }
  _log("downloaded " + name + " (" + std::to_string(done) + " bytes, hash verified)");
  return dest;
}

}  // namespace core::updater
