/*
 * Keeps the ownership and error mapping that do not depend on the platform: a move hands over the
 * native value and leaves kClosed behind, so one object at a time closes it.
 */
#include "util/file.h"

#include <cerrno>
#include <string>
#include <utility>

namespace util {
namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    return static_cast<FileError>(value) == FileError::not_regular ? "not a regular file" : "file error";
  }
};

}  // namespace

std::error_code make_error_code(FileError e) noexcept {
  // Error categories compare by address, so all codes share this one instance.
  static const FileErrorCategory category;
  return {static_cast<int>(e), category};
}

File::~File() { (void)close(); }

File::File(File&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    native_ = std::exchange(other.native_, kClosed);
  }
  return *this;
}

bool File::is_open() const noexcept { return native_ != kClosed; }

int errno_value(const std::error_code& error) noexcept {
  // FileError::not_regular keeps its own category here, and so comes out as EIO.
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category() && condition.value() != 0) return condition.value();
  return EIO;
}

}  // namespace util
