#include "support/readdir_fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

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

struct EndHook {
  std::mutex mu;
  std::atomic<bool> armed = false;
  dev_t dev = 0;  // guarded by mu, as the rest
  ino_t ino = 0;
  std::function<void()> act;
  bool ran = false;
};

EndHook& end_hook() {
  static EndHook h;
  return h;
}

// At the end of a listing of the hook's directory, its act, once.
void at_end(DIR* d) {
  EndHook& h = end_hook();
  if (!h.armed.load(std::memory_order_acquire)) return;
  struct stat st {};
  if (::fstat(::dirfd(d), &st) != 0) return;
  std::function<void()> act;
  {
    std::lock_guard lock(h.mu);
    if (!h.armed || h.ran || st.st_dev != h.dev || st.st_ino != h.ino) return;
    h.ran = true;
    act = std::move(h.act);
  }
  const int saved = errno;
  act();
  errno = saved;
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
  errno = 0;
  Entry* entry = real(d);
  if (!entry && errno == 0) at_end(d);
  return entry;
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

AfterListing::AfterListing(const std::filesystem::path& dir, std::function<void()> act) {
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EndHook& h = end_hook();
  std::lock_guard lock(h.mu);
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.act = std::move(act);
  h.ran = false;
  h.armed.store(true, std::memory_order_release);
}

AfterListing::~AfterListing() {
  EndHook& h = end_hook();
  h.armed.store(false, std::memory_order_release);
  std::lock_guard lock(h.mu);
  h.act = nullptr;
}

bool AfterListing::ran() const {
  std::lock_guard lock(end_hook().mu);
  return end_hook().ran;
}

}  // namespace velk::testing

extern "C" dirent* readdir(DIR* d) { return velk::testing::faulty<dirent>(d, "readdir"); }
extern "C" dirent64* readdir64(DIR* d) { return velk::testing::faulty<dirent64>(d, "readdir64"); }
