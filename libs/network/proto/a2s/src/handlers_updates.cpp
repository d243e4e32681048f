// The server's update orders and transfers: the offer of a product revision (SNF_UPDATE), the list
// announcement, forced updates, the chunks of a requested download (SRS_UPDATE) with the server's
// progress and failure notices, and the product metadata answer.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/metadata.hpp>
#include <network/proto/a2s/update_offer.hpp>
#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>
#include <network/proto/sftp/body_writer.hpp>
#include <network/proto/shaper/alive_sender.hpp>
#include <network/proto/shaper/channel.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/time/clock.hpp>

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <string>
#include <string_view>

#include "handler_text.hpp"

namespace network::proto::a2s::cmds {

namespace {
namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

// The transfer request waits on this channel of the command machine; ordinary replies on 0.
constexpr unsigned transfer_channel = 1;
// Twenty seconds in runtime ticks: the period given to the alive sender that impl_parse attaches
// to each arriving chunk.
constexpr std::int64_t alive_period = 20 * runtime::ticks_per_second;
} // namespace

// ---------------------------------------------------------------- offers

class cmd_on_snf_update_list : public cmd::handler::base<cmd_on_snf_update_list, client> {
public:
    static constexpr std::string_view name = "SNF_UPDATE_LIST";
    using base::base;
    // The parameter count is not checked here; whatever the split yields goes to the client as one
    // list.
    void execute() override { layer().snf_update_list_received(split_params(parameters_, true).strings()); }
};

// The offer has two sources: the single parameter is passed on as text, and the revision, the
// second value, the files and the products XML are decoded from the body.
class cmd_on_snf_update : public cmd::handler::base<cmd_on_snf_update, client> {
public:
    static constexpr std::string_view name = "SNF_UPDATE";
    using base::base;
    bool has_body() const override { return true; }
    void execute() override
    {
        // Both bounds are 1, and params[0] below relies on exactly one parameter having been sent.
        const auto params = split_counted(name.data(), parameters_, 1, 1);
        // The body is printed only when the dump switch is on and the log has debug3 enabled, and
        // then as an excerpt limited by trace_excerpt_limit, since a body may be long.
        if (runtime::switches().dump_repo_commands)
            if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug3))
                logging::print(
                    key, "%s: %s body is:\n%s", layer().connection_name().c_str(), name.data(),
                    runtime::excerpt(runtime::lstr_t(body_.data(), body_.size()), runtime::trace_excerpt_limit)
                        .c_str());
        snf_update_t offer;
        // Decoding comes first, so a body that makes decode_snf_update throw never reaches the
        // client as a half-filled offer.
        decode_snf_update(std::string_view(body_.data(), body_.size()), offer);
        layer().snf_update_received(std::string(params[0]), offer.revision, offer.second, offer.files,
                                    offer.products_xml);
    }
};

class cmd_force_update : public cmd::handler::base<cmd_force_update, client> {
public:
    static constexpr std::string_view name = "FORCEUPDATE";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 1, 1);
        // The comparison is exact: "A" gives all, "F" gives failed, and any other text, "a"
        // included, gives none. The client is called in each of the three cases, so it has to cope
        // with none.
        const update_mode_t mode = params[0] == "A" ? update_mode_t::all
            : params[0] == "F"                      ? update_mode_t::failed
                                                    : update_mode_t::none;
        layer().force_update_requested(mode);
    }
};

// Parameters are not looked at. The order ends in the same client call as FORCEUPDATE, with a mode
// that FORCEUPDATE itself cannot produce.
class cmd_wrong_bases : public cmd::handler::base<cmd_wrong_bases, client> {
public:
    static constexpr std::string_view name = "WRONGBASES";
    using base::base;
    void execute() override { layer().force_update_requested(update_mode_t::virus_bases); }
};

// ---------------------------------------------------------------- transfers

// One chunk of the download that the transfer request on channel 1 waits for. Its form depends on
// the protocol version:
//   from 3.1      one flag: E ends the transfer, I acknowledges the chunk through the shaper, L both;
//   2.9 to 3.0    four parameters, the second "R<start>:<end>" and the third "T<total>": every chunk
//                 is acknowledged (through the shaper from 2.33, at once before), the one whose
//                 range ends at the total ends the transfer;
//   before 2.9    two parameters, not read: every chunk ends the transfer.
// The body goes straight into the transfer request's download target.
class cmd_srs_update_t : public cmd::handler::base<cmd_srs_update_t, client> {
public:
    static constexpr std::string_view name = "SRS_UPDATE";
    using base::base;
    bool has_body() const override { return true; }
    // Parsing happens on the header and not in execute, because the body writer has to be
    // installed before the bytes of the body arrive. The three header arguments are not needed;
    // parameters_ holds what is parsed.
    void header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t) override { impl_parse(); }
    // Runs on the fields that impl_parse filled: acknowledges the chunk where the version asks for
    // it, then either returns to wait for more chunks or completes the transfer request.
    void execute() override;

private:
    void impl_parse();
    void acknowledge(std::string text, std::uint64_t bytes);
    std::shared_ptr<async_cmd> pending() const;

    // Kept as received, with its leading letter, because the acknowledgement repeats this text to
    // the server. It is filled for versions 2.9 to 3.0 only and stays empty otherwise.
    std::string range_text_;
    std::string total_text_;
    std::uint64_t range_start_ = 0;
    std::uint64_t range_end_ = 0;
    // Size of the whole download; the chunk whose range_end_ equals it is the last one.
    std::uint64_t total_ = 0;
    // Set by the flags E and L, so it has a meaning from version 3.1 on only. Older versions
    // decide in execute by the range, or take each chunk as the last.
    bool complete_ = false;
    bool acknowledge_ = false;
};

// Gives the command waiting on the transfer channel and raises a protocol error if there is none,
// so callers may use the result without a null check. It is asked once on the header and again
// when the transfer completes.
std::shared_ptr<async_cmd> cmd_srs_update_t::pending() const
{
    auto command = layer().current_command(transfer_channel);
    if (!command)
        proto_errors::raise_text_protocol_error("unexpected %s", name.data());
    return command;
}

void cmd_srs_update_t::impl_parse()
{
    const auto params = split_params(parameters_, true);
    if (layer().version_at_least(3, 1)) {
        check_param_count(name.data(), params.size(), 1, 1, true);
        const std::string_view flag = params[0];
        // An empty flag or one longer than a single character becomes the zero character, which
        // matches no branch and ends in the error below.
        const char letter = flag.size() == 1 ? flag[0] : '\0';
        if (letter == 'E' || letter == 'e') {
            complete_ = true;
        } else if (letter == 'L' || letter == 'l') {
            complete_ = true;
            acknowledge_ = true;
        } else if (letter == 'I' || letter == 'i') {
            acknowledge_ = true;
        } else {
            proto_errors::raise_text_protocol_error("SRS_UPDATE: unknown flag '%s'", std::string(flag).c_str());
        }
    } else if (layer().version_at_least(2, 9)) {
        check_param_count(name.data(), params.size(), 4, 4, true);
        // Copied into the fields first, because the views below point into these strings. For
        // example, "R4096:8192" loses its letter, the colon is found at 4, and the range becomes
        // start 4096 and end 8192.
        range_text_ = params[1];
        total_text_ = params[2];
        // The leading letters (R, T) are not read.
        const std::string_view range = std::string_view(range_text_).substr(range_text_.empty() ? 0 : 1);
        // Without a colon, find returns npos and the minimum turns it into the size of the text.
        // The start is then the whole text and the end is empty, so the second lexical_cast
        // throws; the clamp on colon + 1 keeps substr itself within its limits.
        const std::size_t colon = std::min(range.find(':'), range.size());
        const std::string_view start = range.substr(0, colon);
        const std::string_view end = range.substr(std::min(colon + 1, range.size()));
        range_start_ = boost::lexical_cast<std::uint64_t>(start.data(), start.size());
        range_end_ = boost::lexical_cast<std::uint64_t>(end.data(), end.size());
        // The acknowledged byte count is end - start: a reversed range is malformed.
        if (range_end_ < range_start_)
            proto_errors::raise_text_protocol_error("SRS_UPDATE: bad range '%s'", range_text_.c_str());
        // The letter is cut off only if there is one, as substr(1) on an empty string would throw
        // out_of_range. "T8192" gives 8192.
        const std::string_view total = std::string_view(total_text_).substr(total_text_.empty() ? 0 : 1);
        total_ = boost::lexical_cast<std::uint64_t>(total.data(), total.size());
    } else {
        check_param_count(name.data(), params.size(), 2, 2, true);
    }

    // Raises here, before a writer is set, if no transfer is waiting. A request without a download
    // target gets a writer of the ignoring kind, so the client is never handed a null one.
    std::shared_ptr<body_writer_iface> target = pending()->download_target();
    if (!target)
        target = std::make_shared<ignoring_body_writer>();
    // The count starts again with each chunk, since this method runs once for each SRS_UPDATE; it
    // is not a total for the download.
    target->written = 0;
    layer().set_body_writer(std::move(target));

    // The watcher holds the client weakly, so a pending alive timer does not prolong the client's
    // life and sends nothing once the client is gone.
    std::weak_ptr<client> weak = layer().weak_from_this();
    add_watcher(alive_sender::make(
        layer().executor(), "update",
        [weak](request_queue& line) {
            if (auto owner = weak.lock())
                owner->send_app_data(line);
        },
        alive_period));
}

// Queues the acknowledgement with the shaper as incoming traffic of the given size instead of
// sending it at once. The text is the range for versions 2.33 to 3.0 and empty from 3.1 on; the
// sequence number ties the entry to this command. The shaper gets only a weak pointer to the
// client.
void cmd_srs_update_t::acknowledge(std::string text, std::uint64_t bytes)
{
    client& owner = layer();
    const std::shared_ptr<client> self = owner.shared_from_this();
    owner.shaper()->enqueue_down(std::weak_ptr<shaper::if_client_in_t>(self),
                                 std::make_shared<metadata_t>(std::move(text), sequence_number_), bytes,
                                 shaper::default_bandwidths());
}

void cmd_srs_update_t::execute()
{
    if (layer().version_at_least(3, 1)) {
        if (acknowledge_)
            acknowledge({}, body_length_);
        if (!complete_)
            return;
    } else if (layer().version_at_least(2, 9)) {
        // The acknowledgement precedes the test for the end, so the last chunk is acknowledged
        // too. With "R4096:8192" and "T8192", 4096 bytes go to the shaper, then 8192 equals the
        // total and the transfer completes below.
        if (layer().version_at_least(2, 33))
            acknowledge(range_text_, range_end_ - range_start_);
        else
            layer().send_ack_range(sequence_number_, range_text_);
        if (range_end_ != total_)
            return;
    }
    // Looked up again because the request may have left the channel since the header was parsed.
    // The accepted flag is set before got_reply, so it is already true when the client handles the
    // reply.
    const auto transfer = pending();
    transfer->accepted = true;
    layer().got_reply(transfer_channel, true);
}

class cmd_alive : public cmd::handler::base<cmd_alive, client> {
public:
    static constexpr std::string_view name = "ALIVE";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 3, 3);
        // The notice is only logged and changes no state. The third parameter is printed first, as
        // the name of the transfer, then the first as bytes and the second as speed.
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug2))
            logging::print(key, "File tranfer \"%s\" is alive (%s bytes loaded, %s cps)",
                           runtime::excerpt(params[2]).c_str(), runtime::excerpt(params[0]).c_str(),
                           runtime::excerpt(params[1]).c_str());
    }
};

class cmd_on_snf_error : public cmd::handler::base<cmd_on_snf_error, client> {
public:
    static constexpr std::string_view name = "SNF_ERROR";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 3, 3);
        // The first and third parameters go to the client; the second is counted but not passed
        // on. The client hears of the error before the transfer is ended.
        layer().snf_error_received(std::string(params[0]), std::string(params[2]));
        // A transfer that still wants a reply is finished as failed. Having none is no error here,
        // unlike in SRS_UPDATE, so the channel is asked directly and not through a raising lookup.
        if (const auto transfer = layer().current_command(transfer_channel); transfer && transfer->want_reply())
            layer().got_reply(transfer_channel, false);
    }
};

class cmd_productsmeta : public cmd::handler::base<cmd_productsmeta, client> {
public:
    static constexpr std::string_view name = "PRODUCTSMETA";
    using base::base;
    bool has_body() const override { return true; }
    void execute() override
    {
        // The answer is taken only if the request on channel 0 awaits exactly this command name;
        // otherwise it is a protocol error.
        const auto request = layer().current_command(0);
        if (!request || std::strcmp(request->awaited_reply(), name.data()) != 0)
            proto_errors::raise_text_protocol_error("unexpected PRODUCTSMETA");
        // The text is copied out first, then the request is marked accepted and settled, and only
        // after that is the client given the metadata.
        const std::string text(body_.data(), body_.size());
        request->accepted = true;
        layer().got_reply(0, true);
        layer().products_meta_received(text);
    }
};

// Does nothing when run. A call to it from another unit makes the linker take this object file,
// with the handlers in it, out of a static library.
void link_update_handlers() noexcept {}

} // namespace network::proto::a2s::cmds
