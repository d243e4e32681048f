// The scripted stand-in for the central server (tests only; inactive without its variable).
#include <ov/connector/server_script.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/messages/server_messages_store.hpp>

#include <network/proto/a2s/client_types.hpp>
#include <network/proto/a2s/rights.hpp>
#include <network/proto/cmd/body_writer.hpp>

#include <framework/log.hpp>

#include <runtime/time/time.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fstream>
#include <iterator>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace ov::server_script {

namespace {

const char* const script_variable = "OVAGENT_SERVER_SCRIPT";

// Borrowed pointer, not owned: whoever registers an observer must take it out before destroying
// it, as the destructor of driver_t does for itself.
observer_t* current_observer = nullptr;

const sx_component_log_t log_line{"[Server script] "};

// Both keys are optional, and a missing one leaves its member empty. Each attribute needs an array
// even for a single value, as in {"attributes": {"a": ["1"]}}; a bare string makes the conversion
// throw, which emit_config() catches.
network::proto::cfg::node_t node_from_json(const nlohmann::json& node)
{
    network::proto::cfg::node_t result;
    if (node.contains("attributes"))
        for (const auto& [key, values] : node.at("attributes").items())
            result.attributes[key] = values.get<std::vector<std::string>>();
    if (node.contains("children"))
        result.children = node.at("children").get<std::vector<std::string>>();
    return result;
}

// Accepts two forms: a whole tree under "config", or a short one where the command itself is the
// only node. In the tree form "masters" and "slaves" may each be absent.
network::proto::cfg::config_t config_from_json(const nlohmann::json& command)
{
    network::proto::cfg::config_t config;
    if (command.contains("config")) {
        const auto& tree = command.at("config");
        if (tree.contains("masters"))
            config.masters = tree.at("masters").get<std::vector<std::string>>();
        if (tree.contains("slaves"))
            for (const auto& [id, node] : tree.at("slaves").items())
                config.slaves[id] = node_from_json(node);
        return config;
    }
    // In the short form the node's keys sit beside "signal" and "code". The master entry and the
    // slave key must be the same text, since the one refers to the other.
    config.masters.push_back("section");
    config.slaves["section"] = node_from_json(command);
    return config;
}

// Writes the same shape that config_from_json() reads under "config", so a recorded configuration
// can be sent back as a command.
nlohmann::json config_to_json(const network::proto::cfg::config_t& config)
{
    // Starts as an object so that a configuration without slaves is written as {} and not as null.
    nlohmann::json slaves = nlohmann::json::object();
    for (const auto& [id, node] : config.slaves)
        slaves[id] = {{"attributes", node.attributes}, {"children", node.children}};
    return {{"masters", config.masters}, {"slaves", slaves}};
}

} // namespace

// The default takes neither the receiver nor the completion and says so with false. An override
// that returns true has taken on the duty of answering, as driver_t does.
bool observer_t::update_download(const std::string&, std::uint64_t, std::int32_t, const std::string&,
                                 std::shared_ptr<network::proto::body_writer_iface>, std::function<void(bool)>)
{
    return false;
}

void observer_t::product_state(const std::vector<ov::update::product_status_t>&, bool) {}

// Makes the same test as start() but opens nothing, so it can be true even when start() then
// returns null because a file could not be opened.
bool requested() noexcept
{
    const char* directory = std::getenv(script_variable);
    return directory && *directory;
}

observer_t* observer() noexcept { return current_observer; }

// Returns the previous observer so that a caller can put it back later. Ownership does not change
// hands.
observer_t* set_observer(observer_t* next) noexcept
{
    observer_t* last = current_observer;
    current_observer = next;
    return last;
}

// Works in two directions: the observer overrides write what the agent would send as JSON lines,
// and lines read from the command pipe are turned into calls on the connection. It has to be owned
// by a shared_ptr, because read_next() relies on weak_from_this(); without an owner every line
// read would be dropped.
class driver_t : public observer_t, public std::enable_shared_from_this<driver_t> {
public:
    // Takes over both descriptors: commands_ closes its own when destroyed, while records_ is a
    // plain number that the destructor closes.
    driver_t(ov_inventory_t& agent, int commands, int records)
        : agent_(agent), commands_(agent.io_context(), commands), records_(records)
    {
    }

    ~driver_t() override
    {
        // Another observer may have been registered since start(); that one has to stay in place.
        if (current_observer == this)
            current_observer = nullptr;
        ::close(records_);
    }

    void start() { current_observer = this; }

    // Commands are read once the agent is configured: lines left in the pipe by an earlier run
    // must not reach components that have no state yet.
    void begin_reading()
    {
        // A second read on the same descriptor and buffer would compete with the first for the
        // same bytes. The flag is not reset, so reading does not restart after an error has ended
        // it.
        if (reading_)
            return;
        reading_ = true;
        read_next();
    }

    void get_config(unsigned code) override { write_record({{"op", "get_config"}, {"code", code}}); }
    void get_rights() override { write_record({{"op", "get_rights"}}); }
    void get_schedule() override { write_record({{"op", "get_schedule"}}); }
    void save_config_diff(unsigned code, const network::proto::cfg::config_t& config) override
    {
        write_record({{"op", "save_config_diff"}, {"code", code}, {"config", config_to_json(config)}});
    }

    // The fields are laid flat beside "op" in the same object, so a field that is itself named
    // "op" would replace the operation's name.
    void record(const std::string& op, const fields_t& fields) override
    {
        nlohmann::json entry = {{"op", op}};
        for (const auto& [name, value] : fields)
            entry[name] = value;
        write_record(entry);
    }

    // Records the request and keeps its two callbacks until an "update_body" command answers it.
    // There is room for one request, so a later one takes the place of an earlier one.
    bool update_download(const std::string& product, std::uint64_t revision, std::int32_t tag, const std::string& flags,
                         std::shared_ptr<network::proto::body_writer_iface> receiver,
                         std::function<void(bool)> completion) override
    {
        write_record(
            {{"op", "update_download"}, {"product", product}, {"revision", revision}, {"tag", tag}, {"flags", flags}});
        download_receiver_ = std::move(receiver);
        download_completion_ = std::move(completion);
        return true;
    }

    // Records four values of each product; the flag that send_product_state() also passes on is
    // left out.
    void product_state(const std::vector<ov::update::product_status_t>& products, bool anf_state) override
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : products)
            list.push_back(
                {{"name", p.name}, {"revision", p.revision}, {"state", p.state}, {"need_revision", p.need_revision}});
        write_record({{"op", "product_state"}, {"anf", anf_state}, {"products", list}});
    }

    bool connected() const override { return connected_; }

    // Compares major first and looks at minor only when the majors are equal. With protocol 3.63,
    // asking for 3.63 or 2.99 gives true, and asking for 3.64 or 4.0 gives false.
    bool version_at_least(unsigned major, unsigned minor) const override
    {
        return protocol_.first > major || (protocol_.first == major && protocol_.second >= minor);
    }

private:
    // Writes one object per line. The dump has no indentation and escapes line breaks inside
    // strings, so a reader can split the file at each newline.
    void write_record(const nlohmann::json& entry)
    {
        // Texts from the host need not be UTF-8 (object paths): such bytes are replaced.
        const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // write() may accept only part of the line, so the loop goes on from the first byte not
        // yet written.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(records_, line.data() + done, line.size() - done);
            // An interrupted call has written nothing, so the same bytes are tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // Other failures are logged and the rest of the line is given up; the agent carries
            // on, since the callers get no result.
            if (n <= 0) {
                log_line(SX_LOG_ERROR, "Cannot record " + entry.value("op", std::string()));
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        std::string text = "Recorded " + entry.value("op", std::string());
        if (entry.contains("code"))
            text += " " + std::to_string(entry.at("code").get<unsigned>());
        log_line(SX_LOG_INFO, text);
    }

    // Waits for one line; on_line() calls it again, which makes the reading loop. The handler
    // holds a weak pointer so that a waiting read does not keep the driver alive.
    void read_next()
    {
        std::weak_ptr<driver_t> weak = weak_from_this();
        // The read may bring in more than one line. The surplus stays in buffer_, and the next
        // call completes from there without waiting for the pipe.
        boost::asio::async_read_until(commands_, buffer_, '\n',
                                      [weak](const boost::system::error_code& ec, std::size_t) {
                                          // Destroying commands_ cancels the pending read and ends
                                          // up here, when there may be no driver left to call.
                                          if (ec == boost::asio::error::operation_aborted)
                                              return;
                                          if (auto self = weak.lock())
                                              self->on_line(ec);
                                      });
    }

    void on_line(const boost::system::error_code& ec)
    {
        // Returning without read_next() ends the loop, so no further commands are taken after a
        // read error.
        if (ec) {
            log_line(SX_LOG_ERROR, "Cannot read commands: " + ec.message());
            return;
        }
        std::istream input(&buffer_);
        std::string line;
        // Takes the bytes up to and including the newline out of buffer_ and leaves any following
        // lines for the next read.
        std::getline(input, line);
        // Read on before running the command: a command that raises leaves the event loop,
        // as a failing handler of the real connection would.
        read_next();
        // Blank lines are skipped without an error message.
        if (!line.empty())
            run(line);
    }

    // Parses one command and dispatches on its "signal". Text that is not JSON is logged and
    // dropped. What the called components throw is not caught here and passes through on_line() to
    // the event loop.
    void run(const std::string& line)
    {
        nlohmann::json command;
        try {
            command = nlohmann::json::parse(line);
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad command: ") + e.what());
            return;
        }
        auto& connection = agent_.server_connection();
        const std::string signal = command.value("signal", std::string());
        log_line(SX_LOG_INFO, "Emitting " + signal);
        if (signal == "connected") {
            // The state is set before connected() is called, so that components asking the
            // observer during that call already see the new connection and its version.
            connected_ = true;
            // Each "connected" starts again from 3.63, so a version given by an earlier command
            // does not carry over.
            protocol_ = {3, 63};
            if (command.contains("protocol")) {
                try {
                    // Expects an array such as [3, 1]. Both numbers are read before the
                    // assignment, so a bad second element leaves 3.63 whole and does not mix the
                    // two versions.
                    protocol_ = {command.at("protocol").at(0).get<unsigned>(),
                                 command.at("protocol").at(1).get<unsigned>()};
                } catch (const nlohmann::json::exception& e) {
                    log_line(SX_LOG_ERROR, std::string("Bad protocol version: ") + e.what());
                }
            }
            connection.connected();
            // What the server connection does after every login.
            agent_.cert_manager().check_certificate(false);
        } else if (signal == "disconnected") {
            // Cleared first, so that handlers run by disconnected() already find connected()
            // false.
            connected_ = false;
            connection.disconnected();
        } else if (signal == "server_traits_changed")
            connection.server_traits_changed();
        else if (signal == "primary_group_changed")
            connection.on_primary_group_changed();
        else if (signal == "station_id_changed")
            connection.station_id_changed(command.value("station_id", std::string()));
        else if (signal == "rights_changed")
            hand_over_rights(connection, command);
        else if (signal == "component_config_received")
            emit_config(connection, command);
        else if (signal == "message")
            hand_over_message(connection, command);
        else if (signal == "admin_message")
            hand_over_admin_message(command);
        else if (signal == "update_offer")
            hand_over_offer(connection, command);
        else if (signal == "force_update")
            connection.on_force_update(static_cast<network::proto::a2s::update_mode_t>(command.value("mode", 0u)));
        else if (signal == "update_body")
            answer_download(command);
        else if (signal == "schedule")
            connection.on_schedule(command.value("text", std::string()));
        else if (signal == "instant_job")
            connection.on_instant_job(command.value("text", std::string()));
        else if (signal == "ovscan")
            connection.on_scan_request(command.value("settings", std::string()));
        else if (signal == "breakscan")
            connection.on_break_scan(command.value("flags", 0u));
        else if (signal == "sysinfo_start")
            connection.on_sysinfo_start();
        else if (signal == "sysinfo_stop")
            connection.on_sysinfo_stop();
        else if (signal == "signed_cert")
            hand_over_chain(command);
        else
            log_line(SX_LOG_ERROR, "Unknown signal: " + signal);
    }

    // SIGNEDCERT: the chain's PEM certificates, in the server's order, to the certificate manager.
    void hand_over_chain(const nlohmann::json& command)
    {
        // The chain is handed over only when each certificate has been parsed; one bad entry, or a
        // missing "chain", drops all of it. The catch takes std::exception because from_pem() can
        // fail as well as the JSON access.
        network::proto::a2s::certificate_chain_t chain;
        try {
            for (const auto& pem : command.at("chain")) {
                auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
                certificate->from_pem(runtime::lstr_t(pem.get<std::string>()));
                chain.push_back(std::move(certificate));
            }
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad certificate chain: ") + e.what());
            return;
        }
        agent_.cert_manager().on_certificate_chain(std::move(chain));
    }

    // The server's MESSAGE (protocol 3.1), with the time in seconds since 1970: the body's
    // "key=value" lines (first value of a key wins) are its attributes, which name the station.
    void hand_over_message(ov_server_connection_t& connection, const nlohmann::json& command)
    {
        // Only "uuid" is required. The other values fall back to empty text or zero, but a value
        // of the wrong type still rejects the message.
        std::string uuid;
        std::string subject;
        std::string body;
        std::uint32_t type = 0;
        std::int64_t seconds = 0;
        try {
            uuid = command.at("uuid").get<std::string>();
            subject = command.value("subject", std::string());
            body = command.value("body", std::string());
            type = command.value("type", std::uint32_t{0});
            seconds = command.value("time", std::int64_t{0});
        } catch (const nlohmann::json::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad message: ") + e.what());
            return;
        }
        network::proto::a2s::message_attributes_t attributes;
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);) {
            // Strips the carriage return of a CRLF line ending, which would otherwise become the
            // last character of the value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Splits at the first equals sign, so "a=b=c" gives key "a" with value "b=c". Lines
            // without the sign, or with nothing before it, such as "=x", are skipped.
            const auto equals = line.find('=');
            if (equals != std::string::npos && equals != 0)
                attributes.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
        // Far beyond either end the clamp of the connection gives the same result.
        seconds = std::clamp<std::int64_t>(seconds, -runtime::unix_epoch_seconds, std::int64_t{1} << 40);
        connection.on_server_message(uuid, subject, body, static_cast<network::proto::a2s::alert_type_t>(type),
                                     runtime::unix_epoch_time + runtime::from_seconds(seconds), attributes);
    }

    // The server's RIGHTS list in its protocol form ("2 50 1 48 0": the count, then pairs of
    // right number and value).
    void hand_over_rights(ov_server_connection_t& connection, const nlohmann::json& command)
    {
        // A missing "rights" is read as "0", a count with no pairs, so the connection still gets a
        // list, an empty one. If decoding throws, the connection is not called and keeps the
        // rights it had.
        network::proto::a2s::rights::rights_t rights;
        try {
            network::proto::a2s::decode_rights(rights, command.value("rights", std::string("0")));
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad rights: ") + e.what());
            return;
        }
        connection.on_rights(rights);
    }

    // The server's ADMINMESSAGE, already split into the fields of zl::Message.
    void hand_over_admin_message(const nlohmann::json& command)
    {
        // The time and the text are required; the four logo and link fields stay unset when the
        // command lacks them.
        zl::Message m;
        try {
            m.set_acquisition_time(command.at("acquisition_time").get<std::uint64_t>());
            m.set_message(command.at("message").get<std::string>());
            // The keys double as protobuf field names and are looked up through reflection, so
            // each must match a string field of the message exactly.
            for (const char* key : {"logotype_url", "logotype_text", "link_url", "link_text"})
                if (command.contains(key))
                    m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName(key),
                                                 command.at(key).get<std::string>());
        } catch (const nlohmann::json::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad administrator message: ") + e.what());
            return;
        }
        // Goes straight to the message store and does not pass through the connection, unlike
        // hand_over_message().
        agent_.server_messages_store().add_admin_message(std::move(m));
    }

    // The server's SNF_UPDATE, already split into product, revision, tag and files.
    void hand_over_offer(ov_server_connection_t& connection, const nlohmann::json& command)
    {
        // "product", "revision" and "files" are required, and each file needs its name, size and
        // md5. The connection is called only after all of it has been read, so it does not see
        // half an offer.
        std::string product;
        std::uint64_t revision = 0;
        std::int32_t tag = 0;
        ov::update::file_list_t files;
        try {
            product = command.at("product").get<std::string>();
            revision = command.at("revision").get<std::uint64_t>();
            tag = command.value("tag", std::int32_t{0});
            for (const auto& file : command.at("files"))
                files.push_back({file.at("name").get<std::string>(), file.at("size").get<std::uint64_t>(),
                                 file.at("md5").get<std::string>()});
        } catch (const nlohmann::json::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad update offer: ") + e.what());
            return;
        }
        connection.on_server_updates(product, revision, tag, files, std::string());
    }

    // The answer to the pending download request: the body in pieces, then the completion.
    void answer_download(const nlohmann::json& command)
    {
        // The completion marks a pending request; the receiver alone does not, since it may be
        // null.
        if (!download_completion_) {
            log_line(SX_LOG_ERROR, "No download request to answer");
            return;
        }
        // Both are moved out before anything is called, so a new request made while this one is
        // being answered finds the slot free and is not wiped by it.
        auto receiver = std::move(download_receiver_);
        auto completion = std::move(download_completion_);
        // A moved-from std::function is left in an unspecified state, so it is emptied explicitly
        // for the test above to work next time.
        download_completion_ = nullptr;
        // With "ok" false the body is still delivered and only the completion reports failure,
        // which lets a script play a download that breaks at the end.
        bool ok = command.value("ok", true);
        std::string body;
        if (command.contains("path")) {
            std::ifstream in(command.at("path").get<std::string>(), std::ios::binary);
            body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // A file that cannot be opened sets the fail bit without the end-of-file bit and is
            // caught here. An empty file is accepted.
            if (!in.good() && !in.eof()) {
                log_line(SX_LOG_ERROR, "Cannot read the download body");
                ok = false;
            }
        }
        std::size_t chunk = command.value("chunk", std::size_t{0});
        // No chunk size means the whole body in one piece. With an empty body the size stays zero,
        // but then the loop below does not run, so the zero step does no harm.
        if (chunk == 0)
            chunk = body.size();
        try {
            if (receiver) {
                // The count restarts for each answer and grows after each piece, so that it gives
                // the bytes already accepted when the next write() begins.
                receiver->written = 0;
                for (std::size_t at = 0; at < body.size(); at += chunk) {
                    // The last piece may be shorter: 10 bytes in chunks of 4 go out as 4, 4 and 2.
                    const std::size_t count = std::min(chunk, body.size() - at);
                    receiver->write(body.data() + at, count);
                    receiver->written += count;
                }
            }
        } catch (const std::exception& e) {
            // A receiver refuses the body by throwing. The remaining pieces are skipped, and the
            // completion still runs, with false.
            log_line(SX_LOG_ERROR, std::string("Download body refused: ") + e.what());
            ok = false;
        }
        // Posted so that the completion runs from the event loop and not inside the command being
        // handled. The handler owns the completion and does not refer to the driver, which may be
        // gone by then.
        boost::asio::post(agent_.io_context(), [completion = std::move(completion), ok] { completion(ok); });
    }

    // "code" is required, and the configuration may take either form known to config_from_json().
    // Nothing reaches the connection if one of them cannot be read.
    void emit_config(ov_server_connection_t& connection, const nlohmann::json& command)
    {
        unsigned code = 0;
        network::proto::cfg::config_t config;
        try {
            code = command.at("code").get<unsigned>();
            config = config_from_json(command);
        } catch (const nlohmann::json::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Bad configuration: ") + e.what());
            return;
        }
        connection.on_component_config(0, code, config);
    }

    // Held by reference, so the agent and its io_context must outlive the driver.
    ov_inventory_t& agent_;
    boost::asio::posix::stream_descriptor commands_;
    // Keeps bytes read beyond the current line, so it must last across reads.
    boost::asio::streambuf buffer_;
    int records_;
    // Follows the script's "connected" and "disconnected" commands and not a network session.
    bool connected_ = false;
    std::pair<unsigned, unsigned> protocol_{3, 63};
    bool reading_ = false;
    // The pending download: set together by update_download() and taken together by
    // answer_download().
    std::shared_ptr<network::proto::body_writer_iface> download_receiver_;
    std::function<void(bool)> download_completion_;
};

std::shared_ptr<driver_t> start(ov_inventory_t& agent)
{
    const char* directory = std::getenv(script_variable);
    if (!directory || !*directory)
        return nullptr;
    const std::string dir(directory);
    // Opening the pipe for writing too keeps a writer present, so the open does not wait for one
    // and reads do not hit end of file when a script closes its end. There is no O_CREAT: the pipe
    // has to exist already.
    const int commands = ::open((dir + "/commands").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (commands < 0) {
        log_line(SX_LOG_ERROR, "Cannot open " + dir + "/commands");
        return nullptr;
    }
    // Appends, so records from an earlier run in the same directory stay in front of the new ones.
    const int records = ::open((dir + "/sent.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // No driver owns the command descriptor yet, so it has to be closed by hand on this path.
    if (records < 0) {
        ::close(commands);
        log_line(SX_LOG_ERROR, "Cannot open " + dir + "/sent.jsonl");
        return nullptr;
    }
    auto driver = std::make_shared<driver_t>(agent, commands, records);
    // Recording begins here, while commands wait for begin_reading(), so requests made during
    // startup are already captured.
    driver->start();
    log_line(SX_LOG_INFO, "Reading " + dir + "/commands");
    return driver;
}

// Accepts the null that start() may return, so callers need not ask whether the script is active.
void begin_reading(const std::shared_ptr<driver_t>& driver)
{
    if (driver)
        driver->begin_reading();
}

} // namespace ov::server_script
