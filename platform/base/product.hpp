#pragma once
// The process-wide product name, set once at process entry from the
// product's branding; messages that name the product read it here.
#include <string>

namespace mq {
void set_product_name(std::string name);
const std::string& product_name();
}  // namespace mq
