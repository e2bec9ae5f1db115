#pragma once
// The bytes send-keys writes to a pane for one word: tmux key names (Enter,
// C-c, ^a, M-x, F5, ...) become their terminal bytes, the cursor keys always
// in their CSI forms; any other word is sent as its own text.

#include <string>
#include <string_view>

namespace mq::daemon::cc {

// Empty only for an empty word.
std::string key_bytes(std::string_view word);

}  // namespace mq::daemon::cc
