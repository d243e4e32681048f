// The layout of the update products.
#include <ov/update/component_factory.hpp>
#include <ov/update/products.hpp>

#include <ov/options/config.hpp>

namespace ov::update {

// Decides from the configuration which products exist and which components each one has, and tells
// whether two such layouts are the same. The updater builds a new list on each configuration
// change and replaces its own only when the layouts differ.
std::shared_ptr<product_t> make_product(boost::asio::io_context& io, const std::string& name)
{
    return std::make_shared<product_t>(io, name);
}

product_list_t make_products(boost::asio::io_context& io, const ov_config_t& config)
{
    const auto& settings = config.config();
    product_list_t products;

    auto bases = make_product(io, bases_product_name);
    // A component exists only while its path is set; clearing the path removes it and so changes
    // the layout.
    if (!settings.virus_base_dir().empty())
        bases->add_component(component_factory_t::create_vdb());
    if (!settings.core_engine_path().empty())
        bases->add_component(component_factory_t::create_engine());
    // A product without components is left out, so an offer for it is turned down as unknown.
    if (!bases->components().empty())
        products.push_back(std::move(bases));

    auto unix_product = make_product(io, unix_product_name);
    if (!settings.zls_dir().empty())
        unix_product->add_component(component_factory_t::create_zls());
    if (!settings.antispam_core_path().empty())
        unix_product->add_component(component_factory_t::create_antispam_core());
    if (!settings.antispam_dir().empty())
        unix_product->add_component(component_factory_t::create_antispam());
    if (!unix_product->components().empty())
        products.push_back(std::move(unix_product));

    return products;
}

// Names are compared by position, which works because make_products() adds in a fixed order. Paths
// are not compared: a path that changes from one value to another leaves the layout the same, and
// the updater then passes it to the existing products through apply_configuration().
bool same_products(const product_list_t& a, const product_list_t& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i]->name() != b[i]->name())
            return false;
        const auto& left = a[i]->components();
        const auto& right = b[i]->components();
        if (left.size() != right.size())
            return false;
        for (std::size_t k = 0; k < left.size(); ++k)
            if (left[k]->name() != right[k]->name())
                return false;
    }
    return true;
}

} // namespace ov::update
