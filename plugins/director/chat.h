// One exchange with the user's OpenAI-compatible chat completions endpoint,
// and the turning of the model's answer into {reply, scenes, script}.
#pragma once

#include <string>

#include "plugins/director/settings.h"
#include "plugins/kit/kit.h"

namespace kavo::director {

// Posts the system prompt and `user_text` to the endpoint; the answer's
// message content. Failures carry Vietnamese user messages (no settings,
// refused key, timeout, unreachable, malformed answer). `cancel` ends the
// exchange early.
kit::Expected<std::string> Complete(const Settings& settings, const std::string& user_text,
                                    const kit::CancelFlag& cancel);

// {reply, scenes, script} from a model's content: a JSON object (bare or in
// a ``` fence) with those members, or plain text taken as the reply.
kit::Json ParseAnswer(const std::string& content);

}  // namespace kavo::director
