// The server's quarantine commands. Each checks its form and hands the values to its hook of the
// client; with the hook empty the command is checked and dropped. QCHANGEACK also ends the QCHANGE
// report that awaits it.
#include <network/proto/a2s/client_handlers.hpp>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace network::proto::a2s::cmds {

namespace {

using item_hook_t = std::function<void(const std::string&, const std::string&, std::uint64_t)>;

// QCLEAN, QRESCAN, QSENDFILE: exactly 3 parameters; the third, a number, is converted only for an
// installed hook (a '-' sign wraps modulo 2^64; anything else not a number fails the command).
void item_command(runtime::lstr_t parameters, const char* keyword, const item_hook_t& hook)
{
    const auto params = split_params(parameters, true);
    check_param_count(keyword, params.size(), 3, 3, true);
    if (hook)
        hook(std::string(params[0]), std::string(params[1]),
             boost::lexical_cast<std::uint64_t>(std::string(params[2])));
}

} // namespace

class cmd_qclean : public cmd::handler::base<cmd_qclean, client> {
public:
    static constexpr std::string_view name = "QCLEAN";
    using base::base;
    void execute() override { item_command(parameters_, "QCLEAN", layer().hooks()->on_qclean); }
};

class cmd_qrescan : public cmd::handler::base<cmd_qrescan, client> {
public:
    static constexpr std::string_view name = "QRESCAN";
    using base::base;
    void execute() override { item_command(parameters_, "QRESCAN", layer().hooks()->on_qrescan); }
};

class cmd_qsendfile : public cmd::handler::base<cmd_qsendfile, client> {
public:
    static constexpr std::string_view name = "QSENDFILE";
    using base::base;
    void execute() override { item_command(parameters_, "QSENDFILE", layer().hooks()->on_qsendfile); }
};

// Exactly 4 parameters; the third is not passed on.
class cmd_qrestore : public cmd::handler::base<cmd_qrestore, client> {
public:
    static constexpr std::string_view name = "QRESTORE";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("QRESTORE", params.size(), 4, 4, true);
        if (const auto hooks = layer().hooks(); hooks->on_qrestore)
            hooks->on_qrestore(std::string(params[0]), std::string(params[1]), std::string(params[3]));
    }
};

// The parameters are neither counted nor read.
class cmd_qsyncreq : public cmd::handler::base<cmd_qsyncreq, client> {
public:
    static constexpr std::string_view name = "QSYNCREQ";
    using base::base;
    void execute() override
    {
        if (const auto hooks = layer().hooks(); hooks->on_qsyncreq)
            hooks->on_qsyncreq();
    }
};

// The answer to QCHANGE. Two parameters are kept when the line is read; any other count keeps
// none and is no error.
class cmd_qchange_ack : public cmd::handler::base<cmd_qchange_ack, client> {
public:
    static constexpr std::string_view name = "QCHANGEACK";
    using base::base;

    void header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t params) override
    {
        const auto split = split_params(params, true);
        if (split.size() == 2) {
            first_ = split[0];
            second_ = split[1];
        }
    }
    void execute() override
    {
        complete_accepted(layer(), awaiting_command(layer(), "QCHANGEACK"));
        if (const auto hooks = layer().hooks(); hooks->on_qchange_ack && !first_.empty() && !second_.empty())
            hooks->on_qchange_ack(first_, second_);
    }

private:
    std::string first_;
    std::string second_;
};

void link_quarantine_table() noexcept {}

} // namespace network::proto::a2s::cmds
