#include "path_parts.hpp"

#include <string>
#include <vector>

namespace kova::format {

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // without the root
};

Components split(const std::string& s) {
  Components c;
  c.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  while (i <= s.size()) {
    const std::size_t j = std::min(s.find('/', i), s.size());
    const std::string_view seg(s.data() + i, j - i);
    // A leading "." of a relative path is a component; inner ones are not.
    if (!seg.empty() && (seg != "." || (i == 0 && !c.absolute))) c.parts.push_back(seg);
    i = j + 1;
  }
  return c;
}

}  // namespace

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p) {
  const Components c = split(p.native());
  if (c.parts.empty()) return std::nullopt;
  std::string out = c.absolute ? "/" : "";
  for (std::size_t k = 0; k + 1 < c.parts.size(); ++k) {
    if (k > 0) out += '/';
    out += c.parts[k];
  }
  return std::filesystem::path(out);
}

std::optional<std::string_view> lexical_file_name(const std::filesystem::path& p) {
  const Components c = split(p.native());
  if (c.parts.empty()) return std::nullopt;
  const std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  // The view points into p's own storage.
  return last;
}

}  // namespace kova::format
