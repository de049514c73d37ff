// Read-only folders that refuse root too, for tests that need a write to fail.
#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vt {

// Root writes into any folder: for the time of a test the calling thread
// (the one that does the writing: the GUI thread, or the test's own when it
// calls the code itself) gives up that right, so a read-only folder refuses
// it as it refuses everyone else. Nothing to do for other users.
class NoOverride {
 public:
  NoOverride() { ok_ = geteuid() != 0 || set(false); }
  ~NoOverride() {
    if (geteuid() == 0) (void)set(true);
  }
  bool ok() const { return ok_; }

 private:
  static bool set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
    return syscall(SYS_capset, &header, data) == 0;
  }
  bool ok_ = false;
};

}  // namespace vt
