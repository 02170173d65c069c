#pragma once

#include <map>
#include <string_view>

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

}  // namespace tunlark::server
