#pragma once
// The program's own front end (frontend/), packed at build time.

#include "zorva/app_context/asset_table.hpp"

namespace app_context {

extern const FrontEndAssetTable front_end_assets;

}  // namespace app_context
