#include "manager/display_name.h"

#include <algorithm>

#include "ipcpoke/display_text.h"

namespace ipcpoke {

std::string displayName(std::u16string_view name) {
  size_t shown = std::min(name.size(), MAX_LOGGED_NAME_UNITS);
  // A surrogate pair that the bound would cut in two is shown whole.
  if (shown < name.size() && name[shown - 1] >= 0xD800 && name[shown - 1] <= 0xDBFF &&
      name[shown] >= 0xDC00 && name[shown] <= 0xDFFF) {
    ++shown;
  }
  std::string text = toLogText(name.substr(0, shown));
  if (shown < name.size()) text += "... (" + std::to_string(name.size()) + " units)";
  return text;
}

}  // namespace ipcpoke
