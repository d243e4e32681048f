#pragma once
// The certificate manager: the station's GOST key and certificate and the CA file.

#include <string>

class ov_inventory_t;

class ov_cert_manager_t {
public:
    explicit ov_cert_manager_t(ov_inventory_t& agent);
    ~ov_cert_manager_t();

    // Enabled when the certificate, key and CA paths are all set.
    void apply_configuration(bool first_time);
    void check_ca_file(const std::string& ca);
    void check_certificate(bool force);

private:
    ov_inventory_t* agent_;
    bool enabled_ = false;
};
