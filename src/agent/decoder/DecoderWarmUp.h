#pragma once

#include "platform/ImageDecoder.h"

namespace brindlecove {

// Decodes a tiny picture of its own so that the decoder's libraries start and load whatever
// they load lazily (libvips' modules, its loaders) while every library may still be read.
void warmUp(const ImageDecoder& pictures);

}  // namespace brindlecove
