// The server's configuration replies: CONFIG, PERUSERCFG and PROFILECFG, one handler template over
// the three kinds. The line carries the sequence reference and the component number; the payload
// is the command's body from 3.50 (JSON), and before that the rest of the line (one of the two
// plain forms, by component).
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/cfg/config_payload.hpp>
#include <network/proto/cfg/masked.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace network::proto::a2s::cmds {

namespace {

namespace logging = runtime::logging;

bool is_separator(char c) noexcept { return c != '\0' && std::strchr(" \t\r\n\f\v", c) != nullptr; }

// Cuts the next number off the text (up to one separator, which is dropped too) and parses it.
std::uint32_t cut_number(runtime::lstr_t& text, const char* name)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* stop = std::find_if(begin, end, is_separator);
    const runtime::lstr_t number(begin, static_cast<std::size_t>(stop - begin));
    text = stop == end ? runtime::lstr_t(end, 0) : runtime::lstr_t(stop + 1, static_cast<std::size_t>(end - stop - 1));
    try {
        return static_cast<std::uint32_t>(runtime::parse_number(number, 0, typeid(std::uint32_t)));
    } catch (const std::exception& error) {
        ::network::proto::exceptions_namespace::raise_text_protocol_error(
            "unable to parse \"%s\" parameter because of %s", name, error.what());
    }
}

// Below 3.50 the components with one pair per value; JSON from 3.50.
int payload_format(const client& owner, std::uint32_t component) noexcept
{
    if (owner.version_at_least(3, 50))
        return 2;
    static constexpr std::uint32_t pair_per_value[] = {9, 10, 12, 39, 40, 43, 44, 49, 50, 51, 105, 108, 110, 111, 112};
    return std::find(std::begin(pair_per_value), std::end(pair_per_value), component) != std::end(pair_per_value) ? 1
                                                                                                                  : 0;
}

// Gives the heap's free pages back to the system when it ends. A configuration tree, and the one
// it replaces where the receiver keeps one, are many small blocks spread over the heap, whose pages
// the allocator keeps otherwise.
struct heap_trim_t {
    heap_trim_t() = default;
    heap_trim_t(const heap_trim_t&) = delete;
    heap_trim_t& operator=(const heap_trim_t&) = delete;
    ~heap_trim_t() { ::malloc_trim(0); }
};

} // namespace

// The three kinds: the keyword and where the tree goes.
struct cmd_config {
    static constexpr std::string_view name = "CONFIG";
    static void hand_on(client& owner, std::uint32_t seq_ref, std::uint32_t component, cfg::config_t& config)
    {
        owner.distribute_config(seq_ref, component, config);
    }
};
struct cmd_perusercfg {
    static constexpr std::string_view name = "PERUSERCFG";
    static void hand_on(client& owner, std::uint32_t seq_ref, std::uint32_t component, cfg::config_t& config)
    {
        owner.peruser_config_received(seq_ref, component, config);
    }
};
struct cmd_profilecfg {
    static constexpr std::string_view name = "PROFILECFG";
    static void hand_on(client& owner, std::uint32_t seq_ref, std::uint32_t component, cfg::config_t& config)
    {
        owner.profile_config_received(seq_ref, component, config);
    }
};

template <typename Kind> class cmd_config_base : public cmd::handler::base<cmd_config_base<Kind>, client> {
public:
    static constexpr std::string_view name = Kind::name;
    using cmd::handler::base<cmd_config_base<Kind>, client>::base;

    bool has_body() const override { return this->layer().version_at_least(3, 50); }

    // Every failure comes before the awaiting command is completed.
    void execute() override
    {
        client& owner = this->layer();
        const char* keyword = name.data();
        auto pending = awaiting_command(owner, keyword);
        runtime::lstr_t rest = this->parameters_;
        const std::uint32_t seq_ref = cut_number(rest, "SeqRef");
        const std::uint32_t component = cut_number(rest, "Component");
        runtime::lstr_t payload = rest;
        if (has_body()) {
            if (std::any_of(rest.data(), rest.data() + rest.size(), [](char c) { return !is_separator(c); }))
                ::network::proto::exceptions_namespace::raise_text_protocol_error(
                    "more than 2 parameters found in \"%s\" command", keyword);
            payload = runtime::lstr_t(this->body_.data(), this->body_.size());
        }
        const int format = payload_format(owner, component);
        // Ends after the tree, whether it was handed on or refused.
        const heap_trim_t trim;
        cfg::config_t config;
        cfg::config_payload::read(config, payload, format);
        if (has_body())
            trace(owner, keyword, component, config, format, payload.size());
        // The masked copy costs as much as the tree: it is made only for a dump that is written.
        if (cfg::config_payload::dumping())
            cfg::config_payload::dump(cfg::masked_config(config), "Config from server");
        complete_accepted(owner, std::move(pending));
        Kind::hand_on(owner, seq_ref, component, config);
    }

private:
    // The received payload with the values of secret-looking keys masked; the wire keeps them.
    static void trace(client& owner, const char* keyword, std::uint32_t component, const cfg::config_t& config,
                      int format, std::size_t payload_size)
    {
        const auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace3);
        if (!key)
            return;
        // The line "%s: %s %u -> %s" shows the masked payload escaped and cut: one line of a bounded
        // size, whatever the payload holds.
        std::string line = owner.connection_name().c_str();
        line += ": ";
        line += keyword;
        line += ' ';
        line += std::to_string(component);
        line += " -> ";
        std::string masked;
        try {
            masked.reserve(payload_size + 64);
            cfg::config_payload::write_masked(config, masked, format);
            line += runtime::excerpt(masked, runtime::trace_excerpt_limit);
        } catch (...) {
            line += "(not printable)";
        }
        masked = std::string();
        logging::print_text(std::move(line), 0, key);
    }
};

template class cmd_config_base<cmd_config>;
template class cmd_config_base<cmd_perusercfg>;
template class cmd_config_base<cmd_profilecfg>;

void link_config_table() noexcept {}

} // namespace network::proto::a2s::cmds
