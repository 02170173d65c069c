#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "server/kept_body.h"

namespace tunlark::server {

// The pages compiled into the executable, keyed "templates/index.html" and
// "templates/login.html".
const std::map<std::string_view, std::string_view>& EmbeddedPages();

// Scripts that the panel page loads, keyed by file name: "chart.min.js"
// (Chart.js).
const std::map<std::string_view, std::string_view>& EmbeddedAssets();

// The table of English texts and the English helpers, keyed
// "templates/i18n/en.tsv" and "templates/i18n/en.js".
const std::map<std::string_view, std::string_view>& EmbeddedTexts();

// A page or script of the two maps above, kept with its compressed forms
// (each made once per process); null for a key that neither holds.
std::shared_ptr<const KeptBody> KeptEmbedded(std::string_view key);

}  // namespace tunlark::server
