/*
 * Builds the kept bodies of all embedded pages and assets on the first call and shares them
 * afterwards; an unknown key gives null. The map is deliberately never freed.
 */
#include <map>
#include <string>

#include "server/pages.h"

namespace tunlark::server {

std::shared_ptr<const KeptBody> KeptEmbedded(std::string_view key) {
  static const auto* kept = [] {
    auto* all = new std::map<std::string_view, std::shared_ptr<const KeptBody>>();
    for (const auto* source : {&EmbeddedPages(), &EmbeddedAssets()}) {
      for (const auto& [name, text] : *source) {
        // emplace keeps the first entry, so a page wins over an asset of the same name.
        all->emplace(name,
                     std::make_shared<const KeptBody>(std::string(text), kFixedBrotliQuality));
      }
    }
    return all;
  }();
  auto it = kept->find(key);
  return it == kept->end() ? nullptr : it->second;
}

}  // namespace tunlark::server
