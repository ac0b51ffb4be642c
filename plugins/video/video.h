// kavo-video's two capabilities.
#pragma once

#include "plugins/kit/kit.h"

namespace kavo::video {

// Scenes of pictures with optional narration -> one MP4 (H.264/AAC).
kit::Outcome Slideshow(kit::Job& job);
// Clips -> one MP4: stream copy when the clips match, re-encoded otherwise.
kit::Outcome Merge(kit::Job& job);

// The finished MP4 as a FileOut, probed for its real duration and size.
kit::Outcome Finish(kit::Job& job, kit::OutputFile& file, const kit::Json& meta);

}  // namespace kavo::video
