#pragma once
// The process-wide product name, set once at process entry from the
// product's branding (the first setting wins); messages that name the
// product read it here. Unset, it reads "marrowquill".
#include <string>

namespace mq {
void set_product_name(std::string name);
const std::string& product_name();
}  // namespace mq
