// Values that live in the shell while the page holds a numeric handle to
// them (`rid`): images read from the clipboard or built by the page. The
// page releases them with "plugin:resources|close".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/shell_services.h"

namespace velk::shell {

// The same image a body reads from the clipboard.
using ImageResource = RgbaImage;

// Main thread only.
class Resources {
 public:
  std::int64_t add(std::shared_ptr<ImageResource> image);
  std::shared_ptr<ImageResource> image(std::int64_t rid) const;
  bool close(std::int64_t rid);
  void clear() { images_.clear(); }
  std::size_t size() const { return images_.size(); }

 private:
  std::int64_t next_ = 1;
  std::map<std::int64_t, std::shared_ptr<ImageResource>> images_;
};

}  // namespace velk::shell
