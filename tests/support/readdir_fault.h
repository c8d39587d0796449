// A listing that breaks down in the middle, as a file system does when it
// cannot give one entry: readdir on one directory answers an error instead
// of its next entry. The test executable's own readdir stands in front of
// the C library's (both for our code and for the standard library's
// directory iterators) and passes every other call through.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>

namespace velk::testing {

class ReaddirFault {
 public:
  // Once `after` readdir calls on `dir` have answered, the next `times`
  // calls fail with `error` without consuming an entry; later ones list on.
  ReaddirFault(const std::filesystem::path& dir, int after, int times = 1, int error = EIO);
  ~ReaddirFault();
  ReaddirFault(const ReaddirFault&) = delete;
  ReaddirFault& operator=(const ReaddirFault&) = delete;

  // How many failures were given so far.
  int failures() const;
};

// A tree that changes between its listing and what is done with it: once
// a listing of `dir` has come to its end, `act` runs, once, before that
// readdir answers.
class AfterListing {
 public:
  AfterListing(const std::filesystem::path& dir, std::function<void()> act);
  ~AfterListing();
  AfterListing(const AfterListing&) = delete;
  AfterListing& operator=(const AfterListing&) = delete;

  bool ran() const;
};

}  // namespace velk::testing
