#include "file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace lumivex {

namespace {

[[noreturn]] void throw_write_error(const std::string& path, const char* what, int error) {
  throw std::runtime_error(std::string("Failed to write ") + what + " '" + path +
                           "': " + std::strerror(error));
}

// Beside the target so that the final rename stays within one file system;
// the process id and a counter keep concurrent writers apart.
std::string temporary_path_for(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Returns 0 or the errno of the first failure.
int write_all(int fd, const std::string& contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Without this a crash soon after the rename could leave an empty file.
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& contents, const char* what) {
  const std::string temporary = temporary_path_for(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_write_error(path, what, errno);

  int error = write_all(fd, contents);
  if (::close(fd) != 0 && error == 0) error = errno;
  // A directory at path makes the rename fail, leaving the directory as it was.
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw_write_error(path, what, error);
  }
}

}  // namespace lumivex
