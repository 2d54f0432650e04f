#pragma once
// The test-only asset table packed from tests/app_context/test_frontend (link
// zorva_app_context_test_assets). It holds:
//   /index.html       an inline script that sets window.zorvaInlineScriptRan, then the module
//                     /probe.js, which sets the page title to "csp probe: inline script blocked"
//                     (or "csp probe: inline script ran" when the policy let it through). The
//                     inline script has no hash source, so the policy must refuse it.
//   /probe.js, /nested/deep/verdict.js, /about.html, /docs/index.html, /style.css
// and no /icon.png, so a context built from it has no default window icon.

#include "zorva/app_context/asset_table.hpp"

namespace app_context {

extern const FrontEndAssetTable test_front_end_assets;

}  // namespace app_context
