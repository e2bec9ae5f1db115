#pragma once
// The bytes send-keys writes to a pane for one word: tmux key names (Enter,
// C-c, ^a, M-x, C-M-Space, F5, C-Up, ...) become their terminal bytes, the
// cursor keys always in their CSI forms; any other word is sent as its own
// text. A key whose modifiers only extended keys can carry (C-Enter, C-1)
// sends nothing unless the pane's program asked for them, as in tmux.

#include <string>
#include <string_view>

namespace mq::daemon::cc {

// With `extended_keys` (the pane's program turned modifyOtherKeys on), the
// keys of needs_extended_keys go as ESC [ code ; modifiers u.
std::string key_bytes(std::string_view word, bool extended_keys = false);

// True for a key name that no plain byte sequence carries.
bool needs_extended_keys(std::string_view word);

}  // namespace mq::daemon::cc
