#include "platform/base/product.hpp"

#include <mutex>

namespace mq {
namespace {
std::once_flag g_name_once;
std::string g_name;
bool g_name_set = false;
}  // namespace

void set_product_name(std::string name) {
  // The first setting wins; later attempts change nothing.
  std::call_once(g_name_once, [&] {
    g_name = std::move(name);
    g_name_set = true;
  });
}

const std::string& product_name() {
  static const std::string fallback = "marrowquill";
  return g_name_set ? g_name : fallback;
}
}  // namespace mq
