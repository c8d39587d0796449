/*
 * Handles count up from 1 and are not reused after a close, so a stale one finds nothing instead
 * of a newer image.
 */
#include "shell/base/resources.h"

namespace velk::shell {

std::int64_t Resources::add(std::shared_ptr<ImageResource> image) {
  auto rid = next_++;
  images_.emplace(rid, std::move(image));
  return rid;
}

std::shared_ptr<ImageResource> Resources::image(std::int64_t rid) const {
  auto it = images_.find(rid);
  return it == images_.end() ? nullptr : it->second;
}

bool Resources::close(std::int64_t rid) { return images_.erase(rid) > 0; }

}  // namespace velk::shell
