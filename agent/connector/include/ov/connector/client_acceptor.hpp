#pragma once
// The local client server: accepts the user-side client programs on client_socket_path.

class ov_inventory_t;

class ov_client_acceptor_t {
public:
    explicit ov_client_acceptor_t(ov_inventory_t& agent);
    ~ov_client_acceptor_t();

    // Opens, or re-opens when client_socket_path changed, the server socket; failures raise.
    void configure(bool first_time);

private:
    ov_inventory_t* agent_;
};
