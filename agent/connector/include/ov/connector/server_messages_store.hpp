#pragma once
// The store of the administrator's messages, kept in an SQLite database.

class ov_inventory_t;

class ov_server_messages_store_t {
public:
    explicit ov_server_messages_store_t(ov_inventory_t& agent);
    ~ov_server_messages_store_t();

    // Opens the database when the enterprise settings enable messages, closes it otherwise.
    void configure(bool first_time);

private:
    ov_inventory_t* agent_;
};
