#include "core/lexical_path.h"

#include <string>
#include <string_view>
#include <vector>

namespace velk::lexical_path {

namespace fs = std::filesystem;

namespace {

struct Parts {
  bool absolute = false;
  // A relative path's ".." went above where it starts ("../x" is kept as
  // "x"): it says nothing of what lies inside what.
  bool climbed = false;
  std::vector<std::string_view> names;
};

// Split on the bytes rather than through fs::path's iteration, which keeps
// a path of separators only as "//".
Parts split(std::string_view s, Dots dots) {
  Parts out;
  out.absolute = !s.empty() && s.front() == '/';
  bool first = true;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view name = s.substr(i, j - i);
    i = j + 1;
    if (name.empty()) continue;
    const bool leading = first;
    first = false;
    if (dots == Dots::AsWritten) {
      if (name != "." || (leading && !out.absolute)) out.names.push_back(name);
      continue;
    }
    if (name == ".") continue;
    if (name == "..") {
      if (!out.names.empty())
        out.names.pop_back();
      else if (!out.absolute)
        out.climbed = true;
      continue;
    }
    out.names.push_back(name);
  }
  return out;
}

fs::path join(const Parts& parts) {
  fs::path out = parts.absolute ? fs::path("/") : fs::path();
  for (auto name : parts.names) out /= fs::path(std::string(name));
  return out;
}

}  // namespace

fs::path normalize(const fs::path& path, Dots dots) { return join(split(path.native(), dots)); }

bool same(const fs::path& a, const fs::path& b, Dots dots) {
  const Parts pa = split(a.native(), dots), pb = split(b.native(), dots);
  return pa.absolute == pb.absolute && pa.names == pb.names;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const Parts p = split(path.native(), Dots::Resolve), r = split(root.native(), Dots::Resolve);
  if (!r.absolute && r.names.empty()) return false;
  if (p.climbed || r.climbed) return false;
  if (p.absolute != r.absolute || p.names.size() < r.names.size()) return false;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (p.names[i] != r.names[i]) return false;
  return true;
}

}  // namespace velk::lexical_path
