// GOST certificates and requests, checked against the openssl command line.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_support.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/x509.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/time.hpp"

namespace {

using namespace crypto_test;

using runtime::security::gost_cert_req_t;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;

constexpr std::int64_t day = runtime::ticks_per_day;

// A small certificate chain built in dependency order: keys first, then the authority, which signs
// itself, then a request made with the station's key, and last the station certificate issued from
// that request. Moving a step ahead of what it uses breaks the ones after it.
struct pki {
    gost_signature_t ca_key, station_key;
    gost_certificate_t ca, station;
    gost_cert_req_t request;
    pki()
    {
        ca_key.generate();
        station_key.generate();
        ca.create(ca_key, "/CN=Central Server/O=Zelvor");
        // The certificate is its own issuer here. No purpose is given, and the ExtendedKeyUsage
        // test relies on this certificate being good for every purpose.
        ca.sign(ca, ca_key, nullptr, 365 * day);
        request.create(station_key, "/CN=station-1/OU=Agents");
        // The subject is not passed again: it comes from the request, as the subject_text check on
        // the station shows.
        station.issue(request, ca, ca_key, "zelvorServerAuth", 30 * day);
    }
};

// The chain is built on the first call and then shared by the tests, so they must treat it as
// read-only and copy a certificate before changing it. The object is never deleted and stays valid
// until the process ends.
pki& shared_pki()
{
    static pki* p = new pki;
    return *p;
}

TEST(X509, SelfSignedAndIssuedPassOpensslVerify)
{
    pki& p = shared_pki();
    test_support::temp_dir_t dir("certificates");
    p.ca.save_pem(runtime::lstr_t(dir.file("ca.pem")));
    p.station.save_pem(runtime::lstr_t(dir.file("station.pem")));
    p.request.save_pem(runtime::lstr_t(dir.file("req.pem")));
    int status = -1;
    // The authority's file serves both as the trusted root and as one of the certificates to
    // check. Error output is merged in, so a failing run explains itself in the test message.
    std::string out = run_shell("openssl verify -engine gost -CAfile '" + dir.file("ca.pem") + "' '" +
                                    dir.file("ca.pem") + "' '" + dir.file("station.pem") + "' 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("station.pem: OK"), std::string::npos) << out;
    out = run_shell("openssl req -engine gost -verify -noout -in '" + dir.file("req.pem") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;

    EXPECT_TRUE(p.station.verify_signed_by(p.ca));
    EXPECT_TRUE(p.ca.verify_signed_by(p.ca));
    // The relation has a direction: the authority signed the station, not the reverse.
    EXPECT_FALSE(p.ca.verify_signed_by(p.station));
    // The UUID stored in a certificate is the identifier of its own key, for an issued certificate
    // as well as for a self-signed one.
    EXPECT_EQ(p.station.uuid(), p.station_key.identifier());
    EXPECT_EQ(p.ca.uuid(), p.ca_key.identifier());
    EXPECT_TRUE(p.station.matches(p.station_key));
    EXPECT_FALSE(p.station.matches(p.ca_key));
    EXPECT_EQ(p.station.subject_text(), "/CN=station-1/OU=Agents");
    EXPECT_EQ(p.station.issuer_text(), "/CN=Central Server/O=Zelvor");
    EXPECT_EQ(p.station.not_after() - p.station.not_before(), 30 * day);
    EXPECT_FALSE(p.station.serial_text().empty());
    // The two times are the ones openssl reads from the certificate, in runtime ticks.
    for (const char* which : {"startdate", "enddate"}) {
        // openssl prints the date as text after an equals sign. cut removes the label and date
        // turns the rest into Unix seconds, which is why the ticks are converted before comparing.
        const std::string seconds = run_shell("date -d \"$(openssl x509 -noout -" + std::string(which) + " -in '" +
                                              dir.file("station.pem") + "' | cut -d= -f2)\" +%s");
        const std::int64_t ticks = std::string(which) == "startdate" ? p.station.not_before() : p.station.not_after();
        EXPECT_EQ(runtime::to_unix_time(ticks), std::stoll(seconds)) << which;
    }

    const std::string ca_text = p.ca.print();
    EXPECT_NE(ca_text.find("CA:TRUE"), std::string::npos);
    EXPECT_NE(ca_text.find("Certificate Sign, CRL Sign"), std::string::npos);
    const std::string station_text = p.station.print();
    EXPECT_NE(station_text.find("CA:FALSE"), std::string::npos);
    // The purpose and the private extension must be printed under their names, not as bare object
    // numbers.
    EXPECT_NE(station_text.find("TLS Zelvor Server Authentication"), std::string::npos) << station_text;
    EXPECT_NE(station_text.find("id-Cert-Ext-Zelvor-Private-Key-UUID"), std::string::npos);
}

TEST(X509, ExtendedKeyUsage)
{
    pki& p = shared_pki();
    // The station was issued for zelvorServerAuth alone, so the server purpose passes and the mesh
    // purpose does not. Asking for 0 means no particular purpose and passes.
    EXPECT_TRUE(p.station.verify_ext_key_usage(runtime::gost::server_auth_nid()));
    EXPECT_FALSE(p.station.verify_ext_key_usage(runtime::gost::mesh_auth_nid()));
    EXPECT_TRUE(p.station.verify_ext_key_usage(0));
    EXPECT_TRUE(p.ca.verify_ext_key_usage("zelvorLattorAuth")); // no extension: every purpose
    // An unknown name must raise an error. If it were passed on as 0, it would count as "no
    // particular purpose" and be accepted.
    EXPECT_EQ(reason_of([&] { p.ca.verify_ext_key_usage("noSuchPurposeName"); }), "assertion failed: nid != 0");
}

TEST(X509, PemRoundTripsAndKeys)
{
    pki& p = shared_pki();
    gost_certificate_t loaded;
    // With two certificates in one text the first is loaded, so the order of this concatenation
    // decides the result.
    const std::string two = p.station.to_pem() + p.ca.to_pem();
    loaded.from_pem(runtime::lstr_t(two));
    EXPECT_TRUE(loaded == p.station);
    EXPECT_FALSE(loaded == p.ca);
    // An empty certificate sorts before a loaded one, so comparing it is allowed.
    EXPECT_TRUE(gost_certificate_t() < loaded);
    EXPECT_EQ(loaded.to_pem(), p.station.to_pem());
    gost_certificate_t copy(loaded);
    EXPECT_TRUE(copy == loaded);
    gost_certificate_t moved(std::move(copy));
    // The source of a move is left empty. On an empty certificate uuid and to_pem return empty
    // text, while subject_text asserts.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.uuid(), "");
    EXPECT_EQ(copy.to_pem(), "");
    EXPECT_EQ(reason_of([&] { copy.subject_text(); }), "assertion failed: x509_");

    const gost_signature_t key = gost_signature_t::from_certificate(p.station);
    EXPECT_EQ(key.kind(), gost_signature_t::kind_public);
    // The key taken from the certificate holds only the public half, yet it equals the full
    // station key and has the same identifier. Equality therefore does not depend on the private
    // half.
    EXPECT_TRUE(key == p.station_key);
    EXPECT_EQ(key.identifier(), p.station_key.identifier());

    gost_cert_req_t req;
    req.from_pem(runtime::lstr_t(p.request.to_pem()));
    EXPECT_EQ(req.to_pem(), p.request.to_pem());
    // print separates the subject elements with commas, unlike the slash form of subject_text.
    EXPECT_NE(req.print().find("Subject: CN=station-1, OU=Agents"), std::string::npos) << req.print();
}

TEST(X509, CertificatesOfTheCommandLine)
{
    test_support::temp_dir_t dir("certificates");
    // -nodes writes the key without a passphrase, so the command never stops to ask for one.
    run_shell("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout '" +
              dir.file("k.pem") + "' -out '" + dir.file("c.pem") + "' -subj /CN=made-by-openssl -days 2 2>/dev/null");
    gost_certificate_t theirs;
    theirs.load_pem_file(runtime::lstr_t(dir.file("c.pem")));
    EXPECT_EQ(theirs.subject_text(), "/CN=made-by-openssl");
    EXPECT_TRUE(theirs.verify_signed_by(theirs));
    // A certificate made elsewhere loads and verifies but lacks the UUID extension. That is an
    // error here, unlike the empty text that an empty certificate gives.
    const std::string missing = reason_of([&] { theirs.uuid(); });
    EXPECT_EQ(missing.rfind("unable to find UUID X509 extension because of ", 0), 0u) << missing;

    run_shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir.file("rsa.key") + "' -out '" +
              dir.file("rsa.pem") + "' -subj /CN=rsa -days 1 2>/dev/null");
    gost_certificate_t rsa;
    // Only the key type is the obstacle: the file is a well-formed certificate. After the refusal
    // the object must still be empty, not half loaded.
    EXPECT_EQ(reason_of([&] { rsa.load_pem_file(runtime::lstr_t(dir.file("rsa.pem"))); }),
              "unable to use certificate with pkey type rsaEncryption");
    EXPECT_TRUE(rsa.empty());
}

TEST(X509, RequestFaults)
{
    pki& p = shared_pki();
    std::string pem = p.request.to_pem();
    // Change one base64 character inside the signature (the last line before the footer).
    const std::size_t footer = pem.find("-----END");
    // The character before the footer is the line break and the four before that are the last
    // base64 group, so minus 6 lands just ahead of that group and never on the = padding.
    const std::size_t at = footer - 6;
    // The replacement always differs from the original, even when the character is already an A.
    pem[at] = pem[at] == 'A' ? 'B' : 'A';
    gost_cert_req_t bad;
    // Loading a request checks its signature against the key it carries, so a damaged request is
    // refused at once and the object stays empty.
    EXPECT_EQ(reason_of([&] { bad.from_pem(runtime::lstr_t(pem)); }), "invalid signature of sertificate sign request");
    EXPECT_TRUE(bad.empty());
}

TEST(X509, Subjects)
{
    gost_signature_t& key = shared_pki().station_key;
    gost_certificate_t c;
    // After C++ unescaping the text is /CN=a\/b/O=Org. The backslash makes the next slash part of
    // the value, so this gives two elements, not three.
    c.create(key, "/CN=a\\/b/O=Org");
    // One element whose value holds the slash (the one-line form escapes it).
    EXPECT_EQ(c.subject_text(), "/CN=a\\/b/O=Org");
    X509_NAME* name = X509_get_subject_name(c.x509());
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    // The stored value is read directly, to show that the backslash belongs to the notation and is
    // not kept in the certificate.
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              "a/b");
    // Malformed subjects throw. The elements are numbered from 0 in the messages, so the O after
    // CN is #1.
    EXPECT_EQ(reason_of([&] { c.create(key, "CN=x"); }), "Subject does not start with '/'");
    EXPECT_EQ(reason_of([&] { c.create(key, "/CN"); }),
              "end of string encountered while processing type of subject name element #0");
    EXPECT_EQ(reason_of([&] { c.create(key, "/CN=x/O="); }),
              "end of string encountered while processing type of subject name element #1");
    EXPECT_EQ(reason_of([&] { c.create(key, "/CN=x\\"); }), "escape character at end of string");
    // An unknown type and an empty value in the middle are skipped without an error, whereas an
    // empty value at the end of the string, as above, is refused.
    c.create(key, "/unknownType=1/O=/CN=kept");
    EXPECT_EQ(c.subject_text(), "/CN=kept");
}

TEST(X509, SigningAndRekeying)
{
    pki& p = shared_pki();
    gost_certificate_t empty;
    EXPECT_EQ(reason_of([&] { empty.sign(p.ca, p.ca_key, nullptr, day); }), "unable to sign nothing");
    // A copy, so that the shared chain stays intact whatever rekey does.
    gost_certificate_t station = p.station;
    // An issued certificate carries its issuer's signature, and rekey receives only the new key,
    // so it could not sign the changed certificate again.
    EXPECT_EQ(reason_of([&] { station.rekey(p.station_key); }), "unable to change pkey for non-self signed");

    gost_certificate_t self = p.ca;
    gost_signature_t fresh;
    fresh.generate();
    // For a self-signed certificate the new key replaces the old one, the UUID follows it and the
    // signature is made anew, while the validity period keeps its length of 365 days.
    self.rekey(fresh);
    EXPECT_EQ(self.uuid(), fresh.identifier());
    EXPECT_TRUE(self.matches(fresh));
    EXPECT_TRUE(self.verify_signed_by(self));
    EXPECT_EQ(self.not_after() - self.not_before(), 365 * day);
    test_support::temp_dir_t dir("certificates");
    self.save_pem(runtime::lstr_t(dir.file("self.pem")));
    int status = -1;
    const std::string out = run_shell("openssl verify -engine gost -CAfile '" + dir.file("self.pem") + "' '" +
                                          dir.file("self.pem") + "' 2>&1",
                                      &status);
    EXPECT_EQ(status, 0) << out;
}

} // namespace
