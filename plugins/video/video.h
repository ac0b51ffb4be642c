// kavo-video's two capabilities.
#pragma once

#include "plugins/common/media.h"
#include "plugins/kit/kit.h"

namespace kavo::video {

// Scenes of pictures with optional narration -> one MP4 (H.264/AAC).
kit::Outcome Slideshow(kit::Job& job);
// Clips -> one MP4: stream copy when the clips match, re-encoded otherwise.
kit::Outcome Merge(kit::Job& job);

// The finished MP4 as a FileOut. `made` is what the encode was asked for
// (frame, streams) with the duration ffmpeg reported once it completed the
// file; the file is not probed again, only checked to be non-empty.
kit::Outcome Finish(kit::Job& job, kit::OutputFile& file, const media::MediaInfo& made, const kit::Json& meta);

}  // namespace kavo::video
