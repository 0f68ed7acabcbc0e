// Images from GIF data and the app bundle: GIF data to an animated image with the GIF
// delay rule, and named images and GIF resources of the main bundle.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lomvex/Export.h"
#include "lomvex/Image.h"

namespace lomvex {

// The image in `data`: animated for a GIF of two frames or more (frames that cannot be
// decoded are skipped), still otherwise; null for no data or no image.
LOMVEX_EXPORT std::shared_ptr<const Image> zj_gifWithData(const std::optional<std::string>& data);
// The GIF resource `name` of the main bundle ("@2x" first on screens above scale 1), else
// the named image.
LOMVEX_EXPORT std::shared_ptr<const Image> zj_gifImageNamed(const std::string& name);
// The named image of the main bundle: "<name>.png".
LOMVEX_EXPORT std::shared_ptr<const Image> imageNamed(const std::string& name);

}  // namespace lomvex
