// The image names both programs take: the extensions of TGA files. Where an
// extension starts is each program's own rule (tavrel: the first '.';
// tavrel-batch: the last one of the last path component).
#pragma once

namespace tavrel {

// 1 when extension is ".pix", ".tga" or ".bpx" ignoring ASCII case, else 0
// (also for null).
int is_image_extension(const char* extension);

}  // namespace tavrel
