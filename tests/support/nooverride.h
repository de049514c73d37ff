// Read-only folders (and, when asked, unreadable files) that refuse root too, for tests that need a write or a read to fail.
#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vt {

// Root writes into any folder: for the time of a test the calling thread
// (the one that does the writing: the GUI thread, or the test's own when it
// calls the code itself) gives up that right, so a read-only folder refuses
// it as it refuses everyone else. With `reads` it also gives up reading any
// file, so that a file without read permission refuses it too. Nothing to do
// for other users.
class NoOverride {
 public:
  explicit NoOverride(bool reads = false)
      : bits_((1u << CAP_DAC_OVERRIDE) | (reads ? 1u << CAP_DAC_READ_SEARCH : 0u)) {
    ok_ = geteuid() != 0 || set(false);
  }
  ~NoOverride() {
    if (geteuid() == 0) (void)set(true);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) const {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective = on ? (data[0].effective | bits_) : (data[0].effective & ~bits_);
    return syscall(SYS_capset, &header, data) == 0;
  }
  uint32_t bits_;
  bool ok_ = false;
};

}  // namespace vt
