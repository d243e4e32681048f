#pragma once
// The layout of the agent's update products. A component exists only while the setting that
// gives its path is not empty; a product without components is not made:
//
//   "10-zlvbases": "vdb" (virus_base_dir), "engine" (core_engine_path)
//   "20-zlvunix":  "zls" (zls_dir), "antispam core" (antispam_core_path), "antispam" (antispam_dir)

#include <ov/update/product.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

class ov_config_t;

namespace ov::update {

using product_list_t = std::vector<std::shared_ptr<product_t>>;

inline constexpr const char* bases_product_name = "10-zlvbases";
inline constexpr const char* unix_product_name = "20-zlvunix";

std::shared_ptr<product_t> make_product(boost::asio::io_context& io, const std::string& name);

// The products for the settings, "10-zlvbases" before "20-zlvunix", their components unconfigured
// (they take their paths at the products' apply_configuration).
product_list_t make_products(boost::asio::io_context& io, const ov_config_t& config);

// True when both lists have the same products with the same component names in the same order.
bool same_products(const product_list_t& a, const product_list_t& b);

} // namespace ov::update
