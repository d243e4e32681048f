/*
 * Converts the four argument parameters to and from the struct. Reading splits the text, checks
 * the count and then takes the parameters in order; writing puts them back in that order, the
 * numbers in decimal and only the text quoted.
 */
#include <network/proto/cfg/appcontrol_args.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>

#include <typeinfo>

namespace network::proto::cfg::appcontrol_args {

namespace {
std::uint32_t number_param(const std::string& text, const char* name)
{
    try {
        return static_cast<std::uint32_t>(runtime::parse_number(text, 0, typeid(std::uint32_t)));
    } catch (const ::exceptions::impl::exception::shell& e) {
        network::proto::exceptions_namespace::raise_text_protocol_error_because(
            e, "invalid %s in command %s because of %s", name, "APPCONTROL", e.what());
    }
}
} // namespace

void parse(appcontrol_args_t& out, const std::vector<std::string>& params)
{
    check_param_count_op(4, params.size(), "APPCONTROL:Arguments", 0, 0);
    // Fields are assigned as they are read, so a bad FileMasks raises with the new flags already
    // in out.
    out.flags = number_param(params[0], "Flags");
    out.file_masks = number_param(params[1], "FileMasks");
    const std::uint32_t use_hashes = number_param(params[2], "UseHashes");
    // Higher bits are dropped: 13 sets hashes 0 and 2, and format then writes 5.
    out.use_hash_0 = (use_hashes & 1u) != 0;
    out.use_hash_1 = (use_hashes & 2u) != 0;
    out.use_hash_2 = (use_hashes & 4u) != 0;
    out.text = params[3];
}

// The strings are made from the split result, and parse copies the text out of them.
void parse_text(appcontrol_args_t& out, runtime::lstr_t params) { parse(out, split_params(params, true).strings()); }

std::string format(const appcontrol_args_t& args)
{
    std::string text;
    runtime::append_uint(text, args.flags);
    text += ' ';
    runtime::append_uint(text, args.file_masks);
    text += ' ';
    runtime::append_uint(text, (args.use_hash_0 ? 1u : 0u) | (args.use_hash_1 ? 2u : 0u) | (args.use_hash_2 ? 4u : 0u));
    text += ' ';
    runtime::quote_append(args.text.data(), args.text.size(), text);
    return text;
}

} // namespace network::proto::cfg::appcontrol_args
