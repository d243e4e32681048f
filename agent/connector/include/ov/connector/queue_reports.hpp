#pragma once
// The reports of the report queue: each keeps what its command needs and makes the command
// anew at every delivery attempt. The archive form (queue_archive.hpp) stores the four kinds
// that do not hold the live server connection; job results live only in memory.

#include <ov/utils/ref_counted.hpp>

#include <network/proto/a2s/async_cmd.hpp>

#include <boost/serialization/access.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ov_server_connection_t;

class cmd_t : public ref_counted_t {
public:
    using command_ptr = std::shared_ptr<network::proto::a2s::async_cmd>;
    using completion_t = std::function<void(bool)>;

    ~cmd_t() override = default;

    // A new outgoing command for this report; the completion learns whether the server took it.
    virtual command_ptr make_command(const completion_t& completion) = 0;

    // The time the report was made, YYYYMMDDhhmmssmmm.
    std::string created;

protected:
    // Stamped with the current time.
    cmd_t();

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// BEGIN: run identifier, the server's application code, user text, engine version, virus records.
class begin_cmd_t : public cmd_t {
public:
    begin_cmd_t() = default;
    begin_cmd_t(std::string a_, std::uint32_t b_, std::string c_, std::uint32_t d_, std::uint32_t e_);
    command_ptr make_command(const completion_t& completion) override;

    std::string a;
    std::uint32_t b = 0;
    std::string c;
    std::uint32_t d = 0;
    std::uint32_t e = 0;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// END: run identifier, the server's application code, exit code.
class end_cmd_t : public cmd_t {
public:
    end_cmd_t() = default;
    end_cmd_t(std::string a_, std::uint32_t b_, std::uint32_t c_);
    command_ptr make_command(const completion_t& completion) override;

    std::string a;
    std::uint32_t b = 0;
    std::uint32_t c = 0;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// STATISTICS: the line after the creation time.
class statistics_cmd_t : public cmd_t {
public:
    statistics_cmd_t() = default;
    explicit statistics_cmd_t(std::string a_);
    command_ptr make_command(const completion_t& completion) override;

    std::string a;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// VIRUS: run identifier; application code, a zero, virus type, flags; virus name, object,
// owner, remote address; sha1 and sha256 texts.
class virus_cmd_t : public cmd_t {
public:
    virus_cmd_t() = default;
    virus_cmd_t(std::string a_, std::uint32_t b_, std::uint32_t c_, std::uint32_t d_, std::uint32_t e_, std::string f_,
                std::string g_, std::string h_, std::string i_, std::string j_, std::string k_);
    command_ptr make_command(const completion_t& completion) override;

    std::string a;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    std::uint32_t e = 0;
    std::string f;
    std::string g;
    std::string h;
    std::string i;
    std::string j;
    std::string k;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// JOBEXECUTED: success flag, task name, job id, result text or error message. It asks the
// server connection's protocol client for the session's version when it makes its command, so
// it has no archive form.
class jobx_cmd_t : public cmd_t {
public:
    jobx_cmd_t(ov_server_connection_t& connection, std::uint8_t a_, std::string b_, std::string c_, std::string d_);
    command_ptr make_command(const completion_t& completion) override;

    ov_server_connection_t* connection;
    std::uint8_t a;
    std::string b;
    std::string c;
    std::string d;
};
