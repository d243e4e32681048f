#pragma once
// Configuration as the logs show it: values of keys whose names look secret (the runtime's rule:
// PASSWORD, PASSWD, SECRET, KEY, TOKEN) become "***", and the password of a "scheme://user:pass@"
// inside any value is masked, as is the value of every "name = value" line of a value (an ini text)
// whose name looks secret. The wire always carries the real values; only log lines use these.

#include <network/proto/cfg/config.hpp>

#include <runtime/text/lstr.hpp>

#include <string>

namespace network::proto::cfg {

// A copy of the tree with its values masked.
config_t masked_config(const config_t& config);
// One value of the key as masked_config gives it.
std::string masked_value(const std::string& key, const std::string& value);
// The text with each "name=value" line's value masked by its name, and the URL passwords of the
// other lines masked.
std::string masked_lines(runtime::lstr_t text);

} // namespace network::proto::cfg
