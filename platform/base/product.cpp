#include "platform/base/product.hpp"

namespace mq {
namespace {
std::string& name_storage() {
  static std::string name = "marrowquill";
  return name;
}
}  // namespace
void set_product_name(std::string name) { name_storage() = std::move(name); }
const std::string& product_name() { return name_storage(); }
}  // namespace mq
