#include "embedded.h"

namespace embedded_data {
struct entry {
  std::string_view name;
  std::string_view bytes;
};
// Defined in the generated source; ends with an entry whose name is empty.
extern const entry entries[];
}  // namespace embedded_data

namespace embedded {

std::string_view read(std::string_view name) {
  for (const embedded_data::entry* e = embedded_data::entries; !e->name.empty(); ++e)
    if (e->name == name) return e->bytes;
  return {};
}

}  // namespace embedded
