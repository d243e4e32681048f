/*
 * Sits between a transformation layer that moves bytes and subscribers that react to events.
 * Outgoing requests get an optional sequence number and a trace line, both under the send lock,
 * and then go to the lower layer. Incoming blocks are fed to the receiving parser, which may stop
 * early while output is backlogged; the unread tail is then handed back below. Injected lines run
 * through a temporary parser that takes the receiving one's place. A violation stops parsing until
 * the disconnect event, which also resets both counters, while raw mode bypasses numbering and
 * parsing.
 */
#include <network/proto/text/text_protocol_layer.hpp>

#include <network/proto/errors/errors.hpp>

#include <network/queue/factories.hpp>

#include <runtime/log/error_report.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>

#include <charconv>
#include <cstring>
#include <utility>

namespace network::proto {

namespace {

namespace logging = runtime::logging;

// A violation's reason quotes what the peer sent: escaped, and cut where it is longer than any text
// of ours.
constexpr std::size_t reason_limit = 1024;

// The text arrives as a bare pointer, so whatever follows an embedded NUL in a longer string does
// not show up in the reason.
std::string safe_reason(const char* text) { return runtime::excerpt(runtime::lstr_t(text), reason_limit); }

void log_block_failure(const std::string& reason)
{
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::error))
        logging::print(key, "Unable to process data block because of %s", reason.c_str());
}

// These carry responses derived from the station's password: the trace shows the keyword only.
bool hidden_parameters(std::string_view keyword) { return keyword == "LOGIN" || keyword == "EMPLACE"; }

} // namespace

// Empty defaults let a subscriber override just the events it needs. on_disconnected and
// on_violation get no default here.
void text_protocol_layer::events_t::on_connected(bool, const std::string&) {}
void text_protocol_layer::events_t::on_handshake_done() {}
void text_protocol_layer::events_t::on_raw_data(network::request_queue&) {}
void text_protocol_layer::events_t::on_in_traffic(std::uint64_t, std::uint64_t) {}
void text_protocol_layer::events_t::on_out_traffic(std::uint64_t, std::uint64_t) {}
void text_protocol_layer::events_t::on_output_drained() {}

std::shared_ptr<text_protocol_layer> text_protocol_layer::make(boost::asio::any_io_executor executor,
                                                               const network::layer_common_t& settings)
{
    auto layer = std::make_shared<text_protocol_layer>(private_tag{}, std::move(executor), settings);
    // Subscribing needs a shared owner to take a weak pointer from, which does not exist yet
    // inside the constructor, hence this separate step. The weak pointer also avoids a cycle,
    // since the layer itself owns lower_.
    layer->lower_->set_subscriber(std::weak_ptr<network::transformation_layer_events>(layer));
    return layer;
}

text_protocol_layer::text_protocol_layer(private_tag, boost::asio::any_io_executor executor,
                                         const network::layer_common_t& settings)
    : settings_(settings),
      lower_(network::transformation_layer::create(std::move(executor), settings)),
      receiving_(std::make_unique<cmd_parser>(*this, settings.sequence_numbers, "rcv"))
{
    // receiving_ was given *this before the locks are initialised, so the cmd_parser constructor
    // must not call back into anything that takes one of them, such as current_parser() or
    // hold_input().
    parser_lock_.init();
    send_lock_.init();
}

text_protocol_layer::~text_protocol_layer()
{
    send_lock_.destroy();
    parser_lock_.destroy();
}

void text_protocol_layer::add_subscriber(std::weak_ptr<events_t> subscriber)
{
    subscribers_.add(std::move(subscriber));
}

void text_protocol_layer::clear_subscribers() { subscribers_.clear(); }

std::string text_protocol_layer::connection_name() const { return lower_->name(); }

// ---------------------------------------------------------------- sending

std::uint32_t text_protocol_layer::number_and_trace(network::request_queue& data)
{
    // Stays 0 when numbering is off, so a caller cannot tell that result from the first number of
    // a connection.
    std::uint32_t number = 0;
    if (settings_.sequence_numbers) {
        // Callers hold send_lock_ from here through the hand-over to lower_. The atomic increment
        // alone would let two threads take 4 and 5 and then queue 5 first.
        number = send_counter_.fetch_add(1);
        // The longest 32-bit number, 4294967295, has ten digits, so the conversion cannot run out
        // of room. to_chars writes no terminator, so the length comes from the returned pointer.
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        const auto length = static_cast<std::size_t>(end - digits);
        network::request_queue prefix = network::impl::request_alloc(length + 1);
        char* at = prefix.back().mutable_data();
        std::memcpy(at, digits, length);
        at[length] = ' ';
        prefix.back().commit(length + 1);
        // The number travels as a request of its own in front of the data, which needs no
        // rewriting: for number 0, "0 " goes ahead of "PING\r\n".
        data.prepend(std::move(prefix));
    }

    const auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3);
    if (!key)
        return number;
    // The bytes up to the first CR, across requests.
    std::string line;
    // Kept if no request contains a CR; the trace then shows all of the data.
    const char* tag = "snd/NOCRLF";
    for (const network::queue::request* r = data.front(); r;
         r = static_cast<const network::queue::request*>(r->next_)) {
        const auto [bytes, length] = r->view();
        const auto* cr = static_cast<const char*>(std::memchr(bytes, '\r', length));
        if (!cr) {
            line.append(bytes, length);
            continue;
        }
        line.append(bytes, static_cast<std::size_t>(cr - bytes));
        // The bound is tested before cr[1] is read, because the CR may be the last byte of its
        // request.
        tag = cr + 1 < bytes + length && cr[1] == '\n' ? "snd" : "snd/NOLF";
        break;
    }
    // All these views point into line, which is what makes the pointer subtraction below valid.
    // For "1 LOGIN station s3cret", rest starts at "LOGIN", keyword is its first 5 characters, and
    // shown is cut to 2 + 5 = 7 characters: "1 LOGIN".
    std::string_view shown(line);
    std::string_view rest = shown;
    if (settings_.sequence_numbers && rest.find(' ') != std::string_view::npos)
        rest.remove_prefix(rest.find(' ') + 1);
    const std::string_view keyword = rest.substr(0, rest.find(' '));
    if (hidden_parameters(keyword))
        shown = shown.substr(0, static_cast<std::size_t>(keyword.data() + keyword.size() - shown.data()));
    logging::print(key, "%s: %s <%s>", connection_name().c_str(), tag,
                   runtime::excerpt(runtime::lstr_t(shown), runtime::trace_excerpt_limit).c_str());
    return number;
}

std::uint32_t text_protocol_layer::send(network::request_queue&& data)
{
    if (raw_) {
        lower_->async_send(std::move(data));
        return 0;
    }
    // Covers numbering and queueing as one step, so numbers reach the lower layer in increasing
    // order.
    runtime::spinlock_guard_t guard(send_lock_);
    const std::uint32_t number = number_and_trace(data);
    lower_->async_send(std::move(data));
    return number;
}

std::uint32_t text_protocol_layer::send_and_add_filter(network::request_queue&& data,
                                                       const network::transformation_layer::sh_outcoming_filter& filter)
{
    if (raw_) {
        lower_->async_send_add_filter(std::move(data), filter);
        return 0;
    }
    runtime::spinlock_guard_t guard(send_lock_);
    const std::uint32_t number = number_and_trace(data);
    // Data and filter go down in one call under the lock, so no other numbered send can fall
    // between them.
    lower_->async_send_add_filter(std::move(data), filter);
    return number;
}

void text_protocol_layer::send_and_switch_to_raw(network::request_queue&& data)
{
    if (raw_) {
        lower_->async_send(std::move(data));
        return;
    }
    {
        runtime::spinlock_guard_t guard(send_lock_);
        // Set before the data leaves, so an answer to it is already relayed as raw bytes.
        // number_and_trace does not look at raw_, so this last command still gets its number.
        raw_ = true;
        number_and_trace(data);
        lower_->async_send(std::move(data));
    }
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3))
        logging::print(key, "%s: protocol parser disabled, switch to raw mode", connection_name().c_str());
}

void text_protocol_layer::switch_to_raw()
{
    // Sends nothing and leaves the counters alone. on_disconnected does not clear this flag.
    raw_ = true;
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3))
        logging::print(key, "%s: protocol parser disabled, switch to raw mode", connection_name().c_str());
}

void text_protocol_layer::start_tls(network::request_queue&& data)
{
    runtime::spinlock_guard_t guard(send_lock_);
    // An empty queue starts the handshake without using up a number: after 0 PING and
    // start_tls({}), the next command is 1. A command such as STARTTLS is numbered like any other.
    if (!raw_ && !data.empty())
        number_and_trace(data);
    lower_->async_send_handshake(std::move(data));
}

// ---------------------------------------------------------------- parsing

cmd_parser& text_protocol_layer::current_parser()
{
    // The lock covers only the choice of parser, not the use of the returned reference. An
    // injected parser lives on the stack of inject_cmd, so the reference must not outlive the
    // handler that asked for it.
    runtime::spinlock_guard_t guard(parser_lock_);
    return injecting_ ? *injecting_ : *receiving_;
}

void text_protocol_layer::inject_cmd(const std::string& line)
{
    // The parser lives on this stack frame; a command injected from inside an injected one
    // parses with its own parser and hands the place back when it is done.
    cmd_parser parser(*this, false, "inj");
    cmd_parser* previous = nullptr;
    {
        runtime::spinlock_guard_t guard(parser_lock_);
        // Checked before anything changes, so a refusal leaves the depth and the current parser as
        // they were. The message names the command already running: with a limit of 1, a WRAP
        // injected by a received WRAP is the one reported when it injects again.
        if (inject_depth_ >= max_inject_depth)
            exceptions_namespace::raise_internal_parser_violation(
                "injected command \"%s\" wraps another command: injected commands nest at most %u deep",
                runtime::excerpt(runtime::lstr_t(injecting_->keyword())).c_str(), max_inject_depth);
        previous = std::exchange(injecting_, &parser);
        ++inject_depth_;
    }
    // Undoes the swap on a throw from a handler too. Declared after parser, it is destroyed first,
    // so injecting_ never points to a dead parser.
    struct restore_t {
        text_protocol_layer& layer;
        cmd_parser* previous;
        ~restore_t()
        {
            runtime::spinlock_guard_t guard(layer.parser_lock_);
            layer.injecting_ = previous;
            --layer.inject_depth_;
        }
    } restore{*this, previous};
    // The caller passes the line without its CR LF, which the second call supplies. An exception
    // from a handler leaves through here to the caller; if that is a received command, it ends up
    // in on_recv as a violation.
    parser.feed(line.data(), line.size());
    parser.feed("\r\n", 2);
    // A command that takes a body waits for it after its line; no injected line can carry one.
    if (!parser.keyword().empty())
        if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::warning))
            logging::print(key, "%s: injected command %s waits for a body that cannot come: dropped",
                           connection_name().c_str(), runtime::excerpt(runtime::lstr_t(parser.keyword())).c_str());
}

void text_protocol_layer::store_body_to_file(runtime::lstr_t path, bool append)
{
    // Picks the parser of the command being handled, injected or received, so this has to be
    // called while that command is still current.
    cmd_parser& parser = current_parser();
    parser.set_body_writer(std::make_shared<attach_file_writer>(path, false, append));
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::debug3))
        logging::print(key, "%s: store %s body to file \"%s\"", connection_name().c_str(),
                       runtime::excerpt(parser.keyword()).c_str(), runtime::excerpt(path).c_str());
}

void text_protocol_layer::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    cmd_parser& parser = current_parser();
    parser.set_body_writer(std::move(writer));
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::debug3))
        logging::print(key, "%s: custom writer set for %s body", connection_name().c_str(),
                       runtime::excerpt(parser.keyword()).c_str());
}

void text_protocol_layer::on_recv(network::request_queue& data)
{
    // After a violation, input is dropped without restarting the idle timer.
    if (stopped_)
        return;
    lower_->restart_idle_timer();
    if (raw_) {
        relay([&](events_t& subscriber) { subscriber.on_raw_data(data); });
        return;
    }
    // A broken frame or a failing handler ends the connection as a violation; the exception
    // stops here, in the strand's job, and the rest of the block is dropped.
    try {
        while (!data.empty() && !stopped_) {
            network::request_queue head = data.pop_front();
            const auto [bytes, length] = head.front()->view();
            const std::size_t taken = receiving_->feed(bytes, length);
            // A full take moves on to the next request; after a stop, the loop condition ends the
            // work and the rest is dropped.
            if (taken == length || stopped_)
                continue;
            // The parser stopped before a command because the output waits for the peer: the
            // commands not started go back to the layer below until it has drained.
            network::request_queue rest = network::queue::make_cloned_request(bytes + taken, length - taken);
            // Order is kept by putting the untouched requests behind the cut one. If "0 BIG A\r\n1
            // BIG B\r\n" stops after the first command, taken is 9 and the 9 bytes from "1 BIG B"
            // lead the returned queue.
            rest.append(std::move(data));
            lower_->hold_input(std::move(rest));
            return;
        }
    } catch (const exceptions_namespace::internal_parser_violation::shell& e) {
        // Goes to the subscribers without the error log line that the other two handlers write.
        on_violation(std::string(e.what()));
    } catch (const std::exception& e) {
        log_block_failure(safe_reason(exceptions::impl::exception_text(e).c_str()));
        on_violation(std::string(e.what()));
    } catch (...) {
        log_block_failure("general error");
        on_violation(std::string("general error"));
    }
}

// A true answer makes feed return fewer bytes than it was given, which on_recv takes as the sign
// to hand the remainder back.
bool text_protocol_layer::hold_input() const
{
    // Asked before every command: the back-pressure's own answer first, the parser lock only
    // when the output waits.
    if (!lower_->output_backlogged())
        return false;
    runtime::spinlock_guard_t guard(parser_lock_);
    // An injected line runs inside the command that injects it, which has started already.
    return injecting_ == nullptr;
}

void text_protocol_layer::on_violation(const std::string& reason)
{
    // Set before the relay, so the flag already holds while subscribers react. It ends the loop in
    // on_recv and blocks later input until on_disconnected clears it.
    stopped_ = true;
    const std::string shown = safe_reason(reason.c_str());
    relay([&](events_t& subscriber) { subscriber.on_violation(shown); });
}

// ---------------------------------------------------------------- connection events

void text_protocol_layer::on_connected(bool ok, const std::string& reason)
{
    // Drops any half-read command, whether or not the connection succeeded, so old bytes cannot
    // join the new stream.
    receiving_->restart();
    relay([&](events_t& subscriber) { subscriber.on_connected(ok, reason); });
}

void text_protocol_layer::on_disconnected(const std::string& reason)
{
    // All state is reset before subscribers hear of the disconnect, so one that reconnects from
    // its callback starts at number 0 with parsing enabled.
    send_counter_ = 0;
    receive_counter_ = 0;
    receiving_->restart();
    stopped_ = false;
    relay([&](events_t& subscriber) { subscriber.on_disconnected(reason); });
}

void text_protocol_layer::on_handshake_done()
{
    relay([](events_t& subscriber) { subscriber.on_handshake_done(); });
}

// A null reason becomes an empty string, since building std::string from a null pointer is
// undefined.
void text_protocol_layer::on_violation(const char* reason) { on_violation(std::string(reason ? reason : "")); }

void text_protocol_layer::on_recv_stat(std::uint64_t wire_bytes, std::uint64_t plain_bytes)
{
    relay([&](events_t& subscriber) { subscriber.on_in_traffic(wire_bytes, plain_bytes); });
}

void text_protocol_layer::on_send_stat(std::uint64_t plain_bytes, std::uint64_t wire_bytes)
{
    // The order is plain bytes first here, but wire bytes first in on_recv_stat. Both are the same
    // type, so the compiler will not catch a swap.
    relay([&](events_t& subscriber) { subscriber.on_out_traffic(plain_bytes, wire_bytes); });
}

void text_protocol_layer::on_output_drained()
{
    relay([](events_t& subscriber) { subscriber.on_output_drained(); });
}

} // namespace network::proto
