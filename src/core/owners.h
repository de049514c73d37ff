// Owners of operating-system resources: a file descriptor, a stdio stream and a loaded library with its symbol look-up.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

// Closes a plain descriptor when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives the descriptor up without closing it (for a close whose result counts).
  int release() { return std::exchange(fd, -1); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }

  int fd = -1;
};

// Closes a stdio stream when it goes out of scope.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* f) : file_(f) {}
  UniqueFile(UniqueFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    if (this != &other) {
      reset();
      file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  FILE* release() { return std::exchange(file_, nullptr); }
  void reset() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  FILE* file_ = nullptr;
};

// A shared library loaded by name at run time, unloaded with its owner unless
// released into a table that lives for the rest of the process.
class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  LoadedLibrary(const std::string& name, int flags) : handle_(dlopen(name.c_str(), flags)) {}
  LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary() { reset(); }

  explicit operator bool() const { return handle_ != nullptr; }
  void* get() const { return handle_; }
  // Looks up one entry point into `target` (a function pointer); false when absent.
  template <typename F>
  bool symbol(const char* name, F& target) const {
    target = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    return target != nullptr;
  }
  void* release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};
