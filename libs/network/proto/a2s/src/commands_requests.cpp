// The requests for configuration, rights, install list and schedule, saved configuration, product
// metadata, the acknowledgements, the station's addresses and its mesh link.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/cfg/config_payload.hpp>
#include <network/proto/cfg/masked.hpp>

#include <runtime/text/excerpt.hpp>
#include <runtime/text/quote.hpp>

#include <netinet/in.h>

namespace network::proto::a2s::commands {

namespace {
namespace logging = runtime::logging;

// A request answered by `Reply`: the keyword, optionally a section number and quoted names.
class request_t : public async_cmd {
public:
    // Both words are kept as bare pointers, so they must outlive the command; the classes below
    // pass string literals.
    request_t(const char* keyword, const char* reply) noexcept : keyword_(keyword), reply_(reply) {}
    // The line is the keyword alone, hence a room of 0. A request with fields needs its own
    // build_cmd, as get_config has.
    request_queue build_cmd() override { return command_line_t(keyword_, false, 0).finish(); }
    bool want_reply() const override { return true; }
    const char* awaited_reply() const override { return reply_; }

private:
    const char* keyword_;
    const char* reply_;
};
} // namespace

// Asks for one configuration section by number; the server answers with CONFIG.
command_ptr get_config(unsigned int section)
{
    class config final : public async_cmd {
    public:
        explicit config(unsigned int section) noexcept : section_(section) {}
        request_queue build_cmd() override
        {
            command_line_t line("GETCONFIG", false, command_line_t::number_room);
            line.u32(section_);
            return line.finish();
        }
        bool want_reply() const override { return true; }
        const char* awaited_reply() const override { return "CONFIG"; }

    private:
        std::uint32_t section_;
    };
    return std::make_shared<config>(section);
}

namespace {
// GETPERUSERCFG and GETPROFILECFG, from 3.50.
class named_config_t : public async_cmd {
public:
    // Takes over the caller's list of names instead of copying it. The keyword and the reply word
    // are stored as pointers and must be literals or live as long.
    named_config_t(const char* keyword, const char* reply, unsigned int section, std::list<std::string>&& names)
        : section_(section), names_(std::move(names)), keyword_(keyword), reply_(reply)
    {
    }
    request_queue build_cmd() override
    {
        // Starts with the section number, then adds the room of each name, in step with the writes
        // below.
        std::size_t room = command_line_t::number_room;
        for (const auto& name : names_)
            room += command_line_t::text_room(name);
        command_line_t line(keyword_, false, room);
        line.u32(section_);
        // The names follow the section with no count before them, so an empty list gives a line
        // with just the section.
        for (const auto& name : names_)
            line.quoted(name);
        return line.finish();
    }
    bool want_reply() const override { return true; }
    const char* awaited_reply() const override { return reply_; }
    bool applies(client& owner) override { return owner.version_at_least(3, 50); }

private:
    std::uint32_t section_;
    std::list<std::string> names_;
    const char* keyword_;
    const char* reply_;
};
} // namespace

// The list is taken by value and moved on into the command, so a caller that moves its list in
// pays for no copy.
command_ptr get_peruser_config(unsigned int section, std::list<std::string> names)
{
    class peruser_config final : public named_config_t {
    public:
        peruser_config(unsigned int section, std::list<std::string>&& names)
            : named_config_t("GETPERUSERCFG", "PERUSERCFG", section, std::move(names))
        {
        }
    };
    return std::make_shared<peruser_config>(section, std::move(names));
}

// Differs from the per-user request only in its keyword and the reply it waits for.
command_ptr get_profile_config(unsigned int section, std::list<std::string> names)
{
    class profile_config final : public named_config_t {
    public:
        profile_config(unsigned int section, std::list<std::string>&& names)
            : named_config_t("GETPROFILECFG", "PROFILECFG", section, std::move(names))
        {
        }
    };
    return std::make_shared<profile_config>(section, std::move(names));
}

command_ptr get_rights()
{
    class rights final : public request_t {
    public:
        rights() noexcept : request_t("GETRIGHTS", "RIGHTS") {}
    };
    return std::make_shared<rights>();
}

command_ptr get_install_list()
{
    class list final : public request_t {
    public:
        list() noexcept : request_t("GETINSTALL", "INSTALLLIST") {}
    };
    return std::make_shared<list>();
}

command_ptr get_schedule()
{
    class schedule final : public request_t {
    public:
        schedule() noexcept : request_t("GETMYSCHEDULE", "SCHEDULE") {}
        // The schedule is not requested while the owner is in privacy mode. The mode is read when
        // applies is called, not when the command is made.
        bool applies(client& owner) override { return !owner.privacy_mode; }
    };
    return std::make_shared<schedule>();
}

// ---- saved configuration

save_config_base_t::save_config_base_t(unsigned int section, cfg::config_t&& config,
                                       const completion_callback_t& callback, runtime::lstr_t keyword,
                                       const char* log_name)
    : completion_(accepted, callback, log_name), config_(std::move(config)), section_(section), keyword_(keyword)
{
}

save_config_base_t::~save_config_base_t() = default;

// Tells which sections payload_format writes in format 1 for servers before 3.50. From 3.50 on the
// answer has no effect, because the version is tested first.
bool save_config_base_t::plain_pair_section(unsigned int section) noexcept
{
    switch (section) {
    case 9:
    case 10:
    case 12:
    case 39:
    case 40:
    case 43:
    case 44:
    case 49:
    case 50:
    case 51:
    case 105:
    case 108:
    case 110:
    case 111:
    case 112:
        return true;
    default:
        return false;
    }
}

// Picks the payload's format. In a 3.40 session section 9 gives 1 and section 11 gives 0; in a
// 3.50 session both give 2. Format 2 also moves the payload from the line into the body, see
// build_cmd.
int save_config_base_t::payload_format() const noexcept
{
    if (version_at_least(3, 50))
        return 2;
    return plain_pair_section(section_) ? 1 : 0;
}

request_queue save_config_base_t::build_cmd()
{
    // The payload dump writes only while payload logging is on; it never shows secret values.
    if (cfg::config_payload::dumping())
        cfg::config_payload::dump(cfg::masked_config(config_), "Save config");
    const int format = payload_format();
    std::string payload;
    cfg::config_payload::write(config_, payload, format);
    const bool in_body = format == 2;
    // With a body the line needs room for the section number only; otherwise the payload shares
    // the line and must be counted.
    command_line_t line(keyword_, in_body,
                        command_line_t::number_room + (in_body ? 0 : command_line_t::text_room(payload)));
    line.u32(section_);
    if (in_body) {
        // The trace writes the payload a second time from a masked copy, so secrets stay out of
        // the log while the server gets the real values. That extra work is done only when the
        // level is enabled.
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace3)) {
            std::string shown;
            cfg::config_payload::write(cfg::masked_config(config_), shown, format);
            logging::print(key, "%.*s %u -> %s", static_cast<int>(keyword_.size()), keyword_.data(),
                           static_cast<unsigned>(section_),
                           runtime::excerpt(shown, runtime::trace_excerpt_limit).c_str());
        }
        // The payload is moved away here and must not be read afterwards.
        line.builder().set_body(std::move(payload));
    } else {
        // The payload writer has already laid out the fields, so quoting them again would spoil
        // them.
        line.raw(payload);
    }
    return line.finish();
}

bool save_config_base_t::want_reply() const { return true; }

// Saves are confirmed with a word of their own rather than the ACCEPTED of the reports, for full
// and partial saves alike.
const char* save_config_base_t::awaited_reply() const { return "CONFIGACCEPTED"; }

// Moves the configuration into the command, so the caller's object must not be relied on
// afterwards.
command_ptr save_config(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback)
{
    class save final : public save_config_base_t {
    public:
        save(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback)
            : save_config_base_t(section, std::move(config), callback, "SAVECONFIG", "save_config")
        {
        }
    };
    return std::make_shared<save>(section, std::move(config), callback);
}

// Sends what it is given under a different keyword. No difference is worked out here; the caller
// must pass a configuration that holds just the changes.
command_ptr save_configdiff(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback)
{
    class savediff final : public save_config_base_t {
    public:
        savediff(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback)
            : save_config_base_t(section, std::move(config), callback, "SAVECONFIGDIFF", "save_config_diff")
        {
        }
    };
    return std::make_shared<savediff>(section, std::move(config), callback);
}

// ---- product metadata, acknowledgements and station identity

command_ptr get_products_meta(std::string&& text)
{
    class get_products_meta final : public async_cmd {
    public:
        explicit get_products_meta(std::string&& text) noexcept : text_(std::move(text)) {}
        request_queue build_cmd() override
        {
            command_line_t line("GETPRODUCTSMETA", false, command_line_t::text_room(text_));
            // The whole text becomes one quoted field, even if it contains several words.
            line.quoted(text_);
            return line.finish();
        }
        bool want_reply() const override { return true; }
        const char* awaited_reply() const override { return "PRODUCTSMETA"; }

    private:
        std::string text_;
    };
    return std::make_shared<get_products_meta>(std::move(text));
}

// The parameter is handed on without quoting, as in the next two functions, so the caller must
// pass it in the form the line needs.
command_ptr admin_msg_accepted(const std::string& parameter)
{
    return std::make_shared<simple_async_cmd>("ADMINMESSAGE_ACCEPTED", parameter);
}

command_ptr message_received(const std::string& parameter)
{
    return std::make_shared<simple_async_cmd>("MESSAGERECEIVED", parameter);
}

command_ptr netinst_id_check(const std::string& parameter)
{
    return std::make_shared<simple_async_cmd>("NETINSTIDCHECK", parameter);
}

// Unlike its neighbours it quotes the identifier itself, so pass the plain text; an already quoted
// one would be quoted twice.
command_ptr netinst_id(const std::string& identifier)
{
    std::string quoted;
    runtime::quote(identifier.data(), identifier.size(), quoted);
    return std::make_shared<simple_async_cmd>("NETINSTID", quoted);
}

// Sends a text, a time and a flag, and applies only from 3.62. No reply is awaited.
command_ptr station_link(std::string&& text, runtime::timestamp_t time, bool flag)
{
    class station_link final : public async_cmd {
    public:
        station_link(std::string&& text, runtime::timestamp_t time, bool flag) noexcept
            : text_(std::move(text)), time_(time), flag_(flag)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("STATIONLINK", false,
                                command_line_t::text_room(text_) + 2 * command_line_t::number_room);
            line.quoted(text_);
            line.time_text(time_);
            line.flag(flag_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + text_.size(); }
        bool applies(client& owner) override { return owner.version_at_least(3, 62); }

    private:
        std::string text_;
        runtime::timestamp_t time_;
        bool flag_;
    };
    return std::make_shared<station_link>(std::move(text), time, flag);
}

// ---- the station's addresses

command_ptr netaddress()
{
    // Lists the station's usable network interfaces. The work is split: prepare collects what is
    // needed from the owner, and build_cmd, which has no owner at hand, writes the line from that.
    class netaddress final : public async_cmd {
    public:
        // Must run before build_cmd. Without it the snapshot is null and the line consists of the
        // keyword alone.
        void prepare(client& owner) override
        {
            snapshot_ = owner.lower()->interface_addresses();
            extended_ = owner.version_at_least(3, 1);
        }
        request_queue build_cmd() override
        {
            struct texts_t {
                // Points into the list held by snapshot_, which stays alive throughout build_cmd,
                // so the records need not be copied.
                const utils::interface_t* record;
                std::string address;
                std::string netmask;
            };
            std::vector<texts_t> usable;
            std::size_t room = 0;
            if (snapshot_)
                for (const auto& record : *snapshot_) {
                    // Interfaces that are down and loopback ones are left out before any room is
                    // counted for them.
                    if (!record.up || record.loopback)
                        continue;
                    // The unqualified call picks the member below, which drops the IPv6 scope; the
                    // netmask goes through the general function.
                    texts_t texts{&record, address_text(record.address), utils::address_text(record.netmask)};
                    room += command_line_t::text_room(record.name) + command_line_t::text_room(texts.address) +
                        command_line_t::text_room(texts.netmask) + command_line_t::text_room(record.hardware_address);
                    if (extended_)
                        room += command_line_t::text_room(record.description) + command_line_t::text_room(record.type);
                    usable.push_back(std::move(texts));
                }
            command_line_t line("NETADDRESS", false, room);
            // A second pass, because the room had to be known before the line was created. Each
            // interface gives four fields, or six from 3.1 on, with no count or separator between
            // interfaces.
            for (const auto& texts : usable) {
                line.quoted(texts.record->name);
                line.quoted(texts.address);
                line.quoted(texts.netmask);
                line.quoted(texts.record->hardware_address);
                if (extended_) {
                    line.quoted(texts.record->description);
                    line.quoted(texts.record->type);
                }
            }
            return line.finish();
        }
        bool want_reply() const override { return false; }
        bool applies(client& owner) override { return owner.version_at_least(2, 19); }

    private:
        // IPv6 addresses are shown without their scope.
        static std::string address_text(const sockaddr_t& address)
        {
            // Other families pass through untouched, since the cast below is valid for an IPv6
            // address only.
            if (address.family() != AF_INET6)
                return utils::address_text(address);
            // Works on a copy because the address belongs to the shared constant snapshot. For
            // example, fe80::1 with scope 2 is shown as plain fe80::1.
            sockaddr_t plain = address;
            reinterpret_cast<sockaddr_in6*>(plain.data())->sin6_scope_id = 0;
            return utils::address_text(plain);
        }

        std::shared_ptr<const utils::interface_list> snapshot_;
        bool extended_ = false;
    };
    return std::make_shared<netaddress>();
}

} // namespace network::proto::a2s::commands
