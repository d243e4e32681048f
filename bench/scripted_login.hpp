// The server's side of a plain log-in for benchmarks that talk to the session layer over a real
// socket: PROTOCOL 3.63 to a suite agent, the SIGNATURE of the agent's challenge under the
// server's key, CHALLENGE and AUTHORIZE OK (the server's next sequence number after it is 4),
// and a reader of what the agent writes. With CRYPT offered the agent starts TLS right after the
// signature; the caller's hand-shake then takes the connection over.
#pragma once

#include <network/proto/c2s/challenge.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_key.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench_login {

inline bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads CR LF terminated lines, and bytes of a given count, from a socket, and writes to it; once
// a TLS session is given, both go through it (a blocking one on the same socket).
class line_reader_t {
public:
    explicit line_reader_t(int fd) : fd_(fd) {}
    void use_tls(SSL* tls) { tls_ = tls; }
    bool write(const std::string& bytes)
    {
        if (!tls_)
            return write_all(fd_, bytes);
        return bytes.empty() || ::SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    // The next line with its CR LF; empty at the end of the stream.
    std::string next()
    {
        for (;;) {
            if (const auto end = buffer_.find("\r\n", start_); end != std::string::npos) {
                std::string line = buffer_.substr(start_, end + 2 - start_);
                start_ = end + 2;
                return line;
            }
            if (!fill())
                return {};
        }
    }
    // The next `count` bytes; fewer at the end of the stream.
    std::string bytes(std::size_t count)
    {
        while (buffer_.size() - start_ < count)
            if (!fill())
                break;
        const std::size_t n = std::min(count, buffer_.size() - start_);
        std::string out = buffer_.substr(start_, n);
        start_ += n;
        return out;
    }

private:
    bool fill()
    {
        buffer_.erase(0, start_);
        start_ = 0;
        char block[65536];
        const ssize_t n = tls_ ? ::SSL_read(tls_, block, sizeof block) : ::recv(fd_, block, sizeof block, 0);
        if (n <= 0)
            return false;
        buffer_.append(block, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    SSL* tls_ = nullptr;
    std::string buffer_;
    std::size_t start_ = 0;
};

inline void no_delay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The SIGNATURE parameters over the eight words of "N SIGNMESSAGE w0 .. w7".
inline std::string signature_of(const runtime::security::gost_signature_t& key, const std::string& line)
{
    const auto at = line.find("SIGNMESSAGE ");
    if (at == std::string::npos)
        return {};
    const std::string words_text = line.substr(at + 12, line.size() - at - 14);
    const auto params = network::proto::split_params(runtime::lstr_t(words_text), true);
    network::proto::c2s::challenge_t words, r, s;
    std::size_t position = 0;
    network::proto::c2s::parse_challenge(params, position, words);
    key.sign(words.data(), r.data(), s.data());
    std::string text;
    for (const auto* half : {&r, &s})
        for (std::uint32_t word : *half) {
            char hex[10];
            std::snprintf(hex, sizeof hex, "%s%08x", text.empty() ? "" : " ", word);
            text += hex;
        }
    return text;
}

// Plays the server's lines up to AUTHORIZE OK; the agent's lines read on the way are appended to
// `lines` (PROTOCOL and SIGNMESSAGE, START, LOGIN). With `start_tls` the server offers CRYPT and
// calls it after SIGNATURE: it makes the server's side of the TLS hand-shake and gives the session
// to `in`. False when the connection ended first or the hand-shake failed.
inline bool play_login(int fd, line_reader_t& in, const runtime::security::gost_signature_t& key,
                       std::vector<std::string>& lines, const std::function<bool()>& start_tls = {})
{
    (void)fd;
    const auto read = [&] {
        lines.push_back(in.next());
        return lines.back();
    };
    if (!in.write(start_tls ? "0 PROTOCOL 3 63 AGENT,CRYPT,FL:OVSUITE\r\n" : "0 PROTOCOL 3 63 AGENT,FL:OVSUITE\r\n"))
        return false;
    read();
    const std::string sign_message = read();
    if (!in.write("1 SIGNATURE " + signature_of(key, sign_message) + "\r\n"))
        return false;
    if (start_tls && !start_tls())
        return false;
    read();
    if (!in.write("2 CHALLENGE 0123456789abcdef\r\n"))
        return false;
    read();
    return in.write("3 AUTHORIZE OK 1 2\r\n");
}

} // namespace bench_login
