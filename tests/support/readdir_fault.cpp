#include "support/readdir_fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

namespace velk::testing {
namespace {

struct Fault {
  std::mutex mu;
  std::atomic<bool> armed = false;
  dev_t dev = 0;  // the directory, by identity: guarded by mu
  ino_t ino = 0;
  int after = 0;
  int times = 0;
  int error = 0;
  int calls = 0;
  int failures = 0;
};

Fault& fault() {
  static Fault f;
  return f;
}

// Whether this call on `d` is one that fails, and with which errno.
int injected_error(DIR* d) {
  Fault& f = fault();
  if (!f.armed.load(std::memory_order_acquire)) return 0;
  struct stat st {};
  if (::fstat(::dirfd(d), &st) != 0) return 0;
  std::lock_guard lock(f.mu);
  if (!f.armed || st.st_dev != f.dev || st.st_ino != f.ino) return 0;
  if (f.calls++ < f.after || f.failures >= f.times) return 0;
  ++f.failures;
  return f.error;
}

template <class Entry>
Entry* faulty(DIR* d, const char* name) {
  using Fn = Entry* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  if (int err = injected_error(d)) {
    errno = err;
    return nullptr;
  }
  return real(d);
}

}  // namespace

ReaddirFault::ReaddirFault(const std::filesystem::path& dir, int after, int times, int error) {
  struct stat st {};
  ::stat(dir.c_str(), &st);
  Fault& f = fault();
  std::lock_guard lock(f.mu);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.after = after;
  f.times = times;
  f.error = error;
  f.calls = 0;
  f.failures = 0;
  f.armed.store(true, std::memory_order_release);
}

ReaddirFault::~ReaddirFault() { fault().armed.store(false, std::memory_order_release); }

int ReaddirFault::failures() const {
  std::lock_guard lock(fault().mu);
  return fault().failures;
}

}  // namespace velk::testing

extern "C" dirent* readdir(DIR* d) { return velk::testing::faulty<dirent>(d, "readdir"); }
extern "C" dirent64* readdir64(DIR* d) { return velk::testing::faulty<dirent64>(d, "readdir64"); }
